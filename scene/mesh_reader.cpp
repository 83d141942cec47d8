#include "scene/mesh_reader.h"

#include <tiny_obj_loader.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "Solver/Core/errors.h"
#include "scene/mesh_edges.h"

namespace qlt::SimMesh {

namespace {

uint32_t to_id(int index) { return index < 0 ? invalid_index : static_cast<uint32_t>(index); }

// Reads the library's parser input from memory, so the text read once serves
// the position scan and every parse.
class TextBuffer : public std::streambuf {
public:
    explicit TextBuffer(const std::string& text) {
        char* begin = const_cast<char*>(text.data());
        setg(begin, begin, begin + text.size());
    }
};

std::string read_text(std::string_view path, const std::string& file) {
    // A stream opens a directory on POSIX and then yields nothing, so anything
    // but a regular file is refused before it is opened.
    std::error_code ec;
    const auto status = std::filesystem::status(file, ec);
    if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status))
        throw_error("Cannot read OBJ file '{}': it is not a regular file", path);
    std::ifstream in(file, std::ios::binary | std::ios::ate);
    if (!in) throw_error("Cannot read OBJ file '{}': Cannot open file [{}]", path, path);
    std::string text(static_cast<size_t>(in.tellg()), '\0');
    in.seekg(0);
    if (!in.read(text.data(), std::streamsize(text.size())))
        throw_error("Cannot read OBJ file '{}': reading it failed", path);
    return text;
}

// One number spelt whole, as a float; a leading '+' is allowed.
bool read_coordinate(std::string_view token, float& value) {
    if (token.size() > 1 && token[0] == '+' && token[1] != '-') token.remove_prefix(1);
    double v = 0.0;
    const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), v);
    if (error != std::errc{} || end != token.data() + token.size()) return false;
    value = static_cast<float>(v);
    return true;
}

// One face index spelt whole: a non-zero integer, negative when relative.
bool is_index(std::string_view token) {
    long value = 0;
    const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
    return error == std::errc{} && end == token.data() + token.size() && value != 0;
}

// One corner of a face: "v", "v/t", "v//n" or "v/t/n".
bool is_corner(std::string_view token) {
    for (size_t part = 0, begin = 0;; ++part) {
        const size_t end = std::min(token.find('/', begin), token.size());
        const std::string_view index = token.substr(begin, end - begin);
        // Only the texture coordinate may be left out, and only before a normal.
        if (index.empty() ? part != 1 || end == token.size() : !is_index(index)) return false;
        if (end == token.size()) return part < 3;
        begin = end + 1;
    }
}

// The library reads a coordinate that is not a number ("abc", "nan", "inf")
// or a missing one as 0, "1.5abc" as 1.5 and "3x" as the corner 3, and it
// drops a face of fewer than three corners, all without a word. Every
// position line ("v" and a blank, then x y z; a w or a colour may follow) and
// every face line is checked here first: the first one that is not three
// numbers, or three or more corners, is refused with its line; a position
// that overflows or is spelt non-finite with its vertex number.
void check_vertex_and_face_lines(std::string_view path, const std::string& text) {
    size_t vertex = 0, line_number = 0;
    std::vector<std::string_view> tokens;
    for (size_t pos = 0; pos < text.size();) {
        // A line ends at "\n", "\r\n" or a lone "\r", as the library reads it.
        const size_t end = std::min(text.find_first_of("\r\n", pos), text.size());
        const std::string_view line(text.data() + pos, end - pos);
        ++line_number;
        pos = end + (end + 1 < text.size() && text[end] == '\r' && text[end + 1] == '\n' ? 2 : 1);

        size_t c = line.find_first_not_of(" \t");
        if (c == std::string_view::npos || c + 1 >= line.size() || (line[c] != 'v' && line[c] != 'f') ||
            (line[c + 1] != ' ' && line[c + 1] != '\t'))
            continue;
        const bool is_vertex = line[c] == 'v';
        tokens.clear();
        for (c += 1; (c = line.find_first_not_of(" \t", c)) != std::string_view::npos;) {
            const size_t token_end = std::min(line.find_first_of(" \t", c), line.size());
            tokens.push_back(line.substr(c, token_end - c));
            c = token_end;
        }
        if (!is_vertex) {
            if (tokens.size() < 3 || !std::ranges::all_of(tokens, is_corner))
                throw_error("OBJ file '{}': line {} is not a face of three or more corners: {}", path, line_number,
                            line);
            continue;
        }
        bool finite = true;
        for (size_t k = 0; k < 3; ++k) {
            float value = 0.0f;
            if (k >= tokens.size() || !read_coordinate(tokens[k], value))
                throw_error("OBJ file '{}': line {} is not a vertex of three numbers: {}", path, line_number, line);
            finite = finite && std::isfinite(value);
        }
        if (!finite) throw_error("OBJ file '{}': vertex {} has a non-finite position.", path, vertex);
        ++vertex;
    }
}

// One parse of the text by the library; vertex colours are parsed, not used.
struct ParsedObj {
    tinyobj::attrib_t attrib;
    std::vector<tinyobj::shape_t> shapes;
    std::vector<tinyobj::material_t> materials;
    std::string warning, error;
};
bool parse(const std::string& text, const std::string& material_folder, bool triangulate, ParsedObj& out) {
    TextBuffer buffer(text);
    std::istream in(&buffer);
    tinyobj::MaterialFileReader material_reader(material_folder);
    return tinyobj::LoadObj(&out.attrib, &out.shapes, &out.materials, &out.warning, &out.error, &in,
                            &material_reader, triangulate, true);
}

struct ListSizes {
    size_t vertices, normals, uvs;
};

// The library keeps corner indices past the end of its lists (and -1 for an
// absent normal or texture coordinate); every later stage indexes with them.
bool in_range(int index, size_t count, bool may_be_absent) {
    return (may_be_absent && index == -1) || (index >= 0 && static_cast<size_t>(index) < count);
}
bool corner_in_range(const tinyobj::index_t& c, const ListSizes& n) {
    return in_range(c.vertex_index, n.vertices, false) && in_range(c.normal_index, n.normals, true) &&
           in_range(c.texcoord_index, n.uvs, true);
}

// Names the first face, as written in the file, with a corner outside the
// file's lists. The triangulated shapes cannot: the library drops a quad with
// such a corner and splits larger polygons, so the faces are read again
// untriangulated.
[[noreturn]] void throw_bad_face(std::string_view path, const std::string& text, const std::string& material_folder,
                                 const ListSizes& n) {
    ParsedObj raw;
    if (parse(text, material_folder, false, raw)) {
        for (const auto& shape : raw.shapes) {
            size_t first = 0;
            for (size_t face = 0; face < shape.mesh.num_face_vertices.size(); ++face) {
                for (size_t k = first; k < first + shape.mesh.num_face_vertices[face]; ++k) {
                    const tinyobj::index_t& c = shape.mesh.indices[k];
                    if (!in_range(c.vertex_index, n.vertices, false))
                        throw_error("OBJ file '{}': face {} of shape '{}' uses vertex {} but the file has {} vertices.",
                                    path, face, shape.name, c.vertex_index, n.vertices);
                    if (!in_range(c.normal_index, n.normals, true))
                        throw_error("OBJ file '{}': face {} of shape '{}' uses normal {} but the file has {} normals.",
                                    path, face, shape.name, c.normal_index, n.normals);
                    if (!in_range(c.texcoord_index, n.uvs, true))
                        throw_error(
                            "OBJ file '{}': face {} of shape '{}' uses texture coordinate {} but the file has {}.",
                            path, face, shape.name, c.texcoord_index, n.uvs);
                }
                first += shape.mesh.num_face_vertices[face];
            }
        }
    }
    fatal("OBJ file '{}': its triangles index outside the file's lists but its faces do not", path);
}

}  // namespace

bool read_mesh_file(std::string_view path, TriangleMeshData& mesh) {
    const std::string file{path};
    // Material libraries are looked up next to the OBJ file.
    const std::string folder = std::filesystem::path(file).parent_path().string();
    const std::string material_folder = folder.empty() ? folder : folder + "/";

    const std::string text = read_text(path, file);
    check_vertex_and_face_lines(path, text);
    ParsedObj obj;
    if (!parse(text, material_folder, true, obj)) {
        // The library's texts carry their own line ends.
        if (!obj.warning.empty()) std::cerr << "Warning : " << obj.warning;
        if (!obj.error.empty()) std::cerr << "Error : " << obj.error;
        std::string reason = obj.error;
        while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.pop_back();
        throw_error("Cannot read OBJ file '{}': {}", path, reason.empty() ? "parse failure" : reason);
    }

    const tinyobj::attrib_t& attrib = obj.attrib;
    const auto& shapes = obj.shapes;
    const auto& materials = obj.materials;
    const ListSizes sizes{attrib.vertices.size() / 3, attrib.normals.size() / 3, attrib.texcoords.size() / 2};
    const size_t num_vertices = sizes.vertices;
    const size_t num_uvs = sizes.uvs;

    size_t num_triangles = 0;
    // The library drops a quad with a missing vertex, warning only.
    bool bad_corner = obj.warning.find("Face with invalid vertex index found.") != std::string::npos;
    for (const auto& shape : shapes) {
        const auto& indices = shape.mesh.indices;
        if (indices.size() % 3 != 0 || shape.mesh.material_ids.size() != indices.size() / 3)
            throw_error("OBJ file '{}': shape '{}' was not triangulated.", path, shape.name);
        for (const tinyobj::index_t& c : indices) bad_corner = bad_corner || !corner_in_range(c, sizes);
        num_triangles += indices.size() / 3;
    }
    if (bad_corner) throw_bad_face(path, text, material_folder, sizes);

    mesh.vertices.resize(num_vertices);
    for (size_t v = 0; v < num_vertices; ++v)
        mesh.vertices[v] = {attrib.vertices[3 * v], attrib.vertices[3 * v + 1], attrib.vertices[3 * v + 2]};

    mesh.faces.reserve(mesh.faces.size() + num_triangles);
    mesh.face_normal_indices.reserve(mesh.face_normal_indices.size() + num_triangles);
    mesh.face_uv_indices.reserve(mesh.face_uv_indices.size() + num_triangles);
    mesh.face_material_ids.reserve(mesh.face_material_ids.size() + num_triangles);
    mesh.material_names.reserve(mesh.material_names.size() + materials.size());

    mesh.has_uv = num_uvs > 0;
    if (mesh.has_uv) {
        mesh.uvs.reserve(mesh.uvs.size() + num_uvs);
        for (size_t t = 0; t < num_uvs; ++t) mesh.uvs.push_back({attrib.texcoords[2 * t], attrib.texcoords[2 * t + 1]});
        mesh.uv_to_vertex.resize(num_uvs);
        for (size_t t = 0; t < num_uvs; ++t) mesh.uv_to_vertex[t] = static_cast<uint32_t>(t);
    }

    for (const auto& shape : shapes) {
        const auto& indices = shape.mesh.indices;
        for (size_t i = 0; i < indices.size() / 3; ++i) {
            const tinyobj::index_t* c = &indices[3 * i];
            const std::array<uint32_t, 3> a{to_id(c[0].vertex_index), to_id(c[1].vertex_index),
                                            to_id(c[2].vertex_index)};
            const std::array<uint32_t, 3> n{to_id(c[0].normal_index), to_id(c[1].normal_index),
                                            to_id(c[2].normal_index)};
            const std::array<uint32_t, 3> t{to_id(c[0].texcoord_index), to_id(c[1].texcoord_index),
                                            to_id(c[2].texcoord_index)};
            const uint32_t m = to_id(shape.mesh.material_ids[i]);
            if (mesh.has_uv) {
                // A corner without a texture coordinate names no uv to claim.
                for (int k = 0; k < 3; ++k)
                    if (t[k] != invalid_index) mesh.uv_to_vertex[t[k]] = a[k];
            }
            if (a[0] == a[1] || a[1] == a[2] || a[0] == a[2]) {
                std::cerr << "Illigal Face Input " << i << " : " << a[0] << "/" << a[1] << "/" << a[2];
                mesh.invalid_face_material_ids.push_back(m);
                mesh.invalid_faces.push_back(a);
                mesh.invalid_face_normal_indices.push_back(n);
                mesh.invalid_face_uv_indices.push_back(t);
            } else {
                mesh.face_material_ids.push_back(m);
                mesh.faces.push_back(a);
                mesh.face_normal_indices.push_back(n);
                mesh.face_uv_indices.push_back(t);
            }
        }
    }
    for (const auto& material : materials) mesh.material_names.push_back(material.name);

    extract_edges_from_surface(mesh.faces, mesh.edges, mesh.dihedral_edges, true);
    return true;
}

}  // namespace qlt::SimMesh
