#include "scene/mesh_reader.h"

#include <tiny_obj_loader.h>

#include <filesystem>
#include <iostream>
#include <string>

#include "Solver/Core/errors.h"
#include "scene/mesh_edges.h"

namespace qlt::SimMesh {

namespace {

uint32_t to_id(int index) { return index < 0 ? invalid_index : static_cast<uint32_t>(index); }

// The library accepts corner indices past the end of its lists; every later
// stage indexes with them, so a file that does is refused here.
void check_corner(std::string_view path, const std::string& shape, size_t triangle, const tinyobj::index_t& c,
                  size_t num_vertices, size_t num_normals, size_t num_uvs) {
    if (c.vertex_index < 0 || static_cast<size_t>(c.vertex_index) >= num_vertices)
        throw_error("OBJ file '{}': triangle {} of shape '{}' uses vertex {} but the file has {} vertices.", path,
                    triangle, shape, c.vertex_index, num_vertices);
    if (c.normal_index >= 0 && static_cast<size_t>(c.normal_index) >= num_normals)
        throw_error("OBJ file '{}': triangle {} of shape '{}' uses normal {} but the file has {} normals.", path,
                    triangle, shape, c.normal_index, num_normals);
    if (c.texcoord_index >= 0 && static_cast<size_t>(c.texcoord_index) >= num_uvs)
        throw_error("OBJ file '{}': triangle {} of shape '{}' uses texture coordinate {} but the file has {}.",
                    path, triangle, shape, c.texcoord_index, num_uvs);
}

}  // namespace

bool read_mesh_file(std::string_view path, TriangleMeshData& mesh) {
    const std::string file{path};
    tinyobj::ObjReaderConfig config;
    config.triangulate = true;
    config.triangulation_method = "simple";
    config.vertex_color = true;
    config.mtl_search_path = std::filesystem::path(file).parent_path().string();

    tinyobj::ObjReader reader;
    if (!reader.ParseFromFile(file, config)) {
        // The library's texts carry their own line ends.
        if (!reader.Warning().empty()) std::cerr << "Warning : " << reader.Warning();
        if (!reader.Error().empty()) std::cerr << "Error : " << reader.Error();
        std::string reason = reader.Error();
        while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.pop_back();
        throw_error("Cannot read OBJ file '{}': {}", path, reason.empty() ? "parse failure" : reason);
    }

    const tinyobj::attrib_t& attrib = reader.GetAttrib();
    const auto& shapes = reader.GetShapes();
    const auto& materials = reader.GetMaterials();
    const size_t num_vertices = attrib.vertices.size() / 3;
    const size_t num_normals = attrib.normals.size() / 3;
    const size_t num_uvs = attrib.texcoords.size() / 2;

    size_t num_triangles = 0;
    for (const auto& shape : shapes) {
        const auto& indices = shape.mesh.indices;
        if (indices.size() % 3 != 0 || shape.mesh.material_ids.size() != indices.size() / 3)
            throw_error("OBJ file '{}': shape '{}' was not triangulated.", path, shape.name);
        for (size_t i = 0; i < indices.size(); ++i)
            check_corner(path, shape.name, i / 3, indices[i], num_vertices, num_normals, num_uvs);
        num_triangles += indices.size() / 3;
    }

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
