#include "scene/tet_reader.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <sstream>

namespace qlt::SimMesh {

namespace {

// Stream extraction into an unsigned type accepts "-1" as its wrapped value;
// a vertex id must be a plain non-negative 32-bit number.
bool read_id(std::istream& in, uint32_t& id) {
    long long value = 0;
    if (!(in >> value) || value < 0 || value > static_cast<long long>(std::numeric_limits<uint32_t>::max()))
        return false;
    id = static_cast<uint32_t>(value);
    return true;
}

// A count read from a file only bounds the reservation, so a corrupt header
// cannot request absurd memory before the data proves it.
constexpr uint64_t max_reserve = uint64_t{1} << 20;

// A stream opens a directory on POSIX and then reads nothing: only a regular
// file counts as opened.
bool open_regular_file(const std::string& path, std::ifstream& file) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return false;
    file.open(path);
    return bool(file);
}

bool read_tet_ids(std::istream& in, std::array<uint32_t, 4>& t) {
    return read_id(in, t[0]) && read_id(in, t[1]) && read_id(in, t[2]) && read_id(in, t[3]);
}

enum class LineResult { next, stop, fail };

// Opens path as a regular file (reporting open_error and the path when it is
// none) and hands the first word of each non-blank line, the rest of that
// line and the file to on_line, until it stops (a success) or fails.
template <typename OnLine>
bool read_keyword_lines(const std::string& path, const char* open_error, OnLine&& on_line) {
    std::ifstream file;
    if (!open_regular_file(path, file)) {
        std::cerr << open_error << path << '\n';
        return false;
    }
    std::string line;
    while (std::getline(file, line)) {
        std::istringstream tokens(line);
        std::string keyword;
        if (!(tokens >> keyword)) continue;
        switch (on_line(keyword, tokens, file)) {
            case LineResult::next: break;
            case LineResult::stop: return true;
            case LineResult::fail: return false;
        }
    }
    return true;
}

}  // namespace

bool read_tet_file_vtk(std::string_view path, std::vector<std::array<float, 3>>& vertices,
                       std::vector<std::array<uint32_t, 4>>& tets) {
    const auto on_line = [&](const std::string& keyword, std::istringstream& tokens, std::ifstream& file) {
        if (keyword == "POINTS") {
            uint64_t n = 0;
            std::string type;
            if (!(tokens >> n >> type)) {
                std::cerr << "Error reading vertex coordinates from file " << path << '\n';
                return LineResult::fail;
            }
            vertices.reserve(vertices.size() + std::min(n, max_reserve));
            for (uint64_t i = 0; i < n; ++i) {
                std::array<float, 3> p{};
                if (!(file >> p[0] >> p[1] >> p[2])) {
                    std::cerr << "Error reading vertex coordinates from file " << path << '\n';
                    return LineResult::fail;
                }
                vertices.push_back(p);
            }
        } else if (keyword == "CELLS") {
            uint64_t count = 0, size = 0;
            if (!(tokens >> count >> size)) {
                std::cerr << "Error reading cell data from file " << path << '\n';
                return LineResult::fail;
            }
            tets.reserve(tets.size() + std::min(count, max_reserve));
            for (uint64_t j = 0; j < count; ++j) {
                // The point count is checked before the ids so that a cell of
                // another kind is named even when it is the file's last one.
                uint32_t k = 0;
                if (!read_id(file, k)) {
                    std::cerr << "Error reading cell data from file " << path << '\n';
                    return LineResult::fail;
                }
                if (k != 4) {
                    std::cerr << "Invalid number of points in cell " << j << '\n';
                    return LineResult::fail;
                }
                std::array<uint32_t, 4> t{};
                if (!read_tet_ids(file, t)) {
                    std::cerr << "Error reading cell data from file " << path << '\n';
                    return LineResult::fail;
                }
                tets.push_back(t);
            }
        } else if (keyword == "CELL_TYPES") {
            return LineResult::stop;
        }
        return LineResult::next;
    };
    if (!read_keyword_lines(std::string(path), "Error opening file: ", on_line)) return false;
    if (vertices.empty() || tets.empty()) {
        std::cerr << "Input Tetrahedral Mesh is Empty!!!";
        return false;
    }
    return true;
}

bool read_tet_file_t(const std::string& path, std::vector<std::array<float, 3>>& vertices,
                     std::vector<std::array<uint32_t, 4>>& tets) {
    return read_keyword_lines(path, "Error opening file ", [&](const std::string& keyword, std::istringstream& tokens,
                                                              std::ifstream&) {
        if (keyword == "Vertex") {
            long long id = 0;
            std::array<float, 3> p{};
            if (!(tokens >> id >> p[0] >> p[1] >> p[2])) {
                std::cerr << "Error reading vertex data from file " << path << '\n';
                return LineResult::fail;
            }
            vertices.push_back(p);
        } else if (keyword == "Tet") {
            long long id = 0;
            std::array<uint32_t, 4> t{};
            if (!(tokens >> id) || !read_tet_ids(tokens, t)) {
                std::cerr << "Error reading tetrahedron data from file " << path << '\n';
                return LineResult::fail;
            }
            tets.push_back(t);
        }
        return LineResult::next;
    });
}

}  // namespace qlt::SimMesh
