/*
 * Writes several meshes into one OBJ text file, each as its own object with its vertices ahead of
 * its faces. The lists are checked in full before the disk is touched, so a refused input leaves
 * an existing file as it was. Failures throw, and the only value returned is true.
 */
#include "scene/mesh_writer.h"

#include <filesystem>
#include <fstream>

#include "Solver/Core/errors.h"
#include "tavra/core/logging.h"

namespace qlt::SimMesh {

bool saveToOBJ_combined(const std::vector<std::vector<std::array<float, 3>>>& vertices,
                        const std::vector<std::vector<std::array<uint32_t, 3>>>& faces, const std::string& path) {
    if (vertices.size() != faces.size())
        throw_error("Cannot write OBJ file '{}': {} vertex lists but {} face lists.", path, vertices.size(),
                    faces.size());
    // Face ids are zero-based and local to their mesh, so a mesh without vertices passes only if
    // it has no faces.
    for (size_t i = 0; i < faces.size(); ++i)
        for (size_t f = 0; f < faces[i].size(); ++f)
            for (uint32_t id : faces[i][f])
                if (id >= vertices[i].size())
                    throw_error("Cannot write OBJ file '{}': face {} of mesh {} uses vertex {} but the mesh has {} "
                                "vertices.",
                                path, f, i, id, vertices[i].size());

    // A bare file name lives in the current folder, which needs no creating.
    const std::filesystem::path directory = std::filesystem::path(path).parent_path();
    if (!directory.empty() && !std::filesystem::exists(directory)) {
        std::filesystem::create_directories(directory);
        tavra::log_info("Created directory: {}", directory.string());
    }

    std::ofstream out(path, std::ios::out | std::ios::trunc);
    if (!out) throw_error("Unable to open file: {}", path);
    out << "# Simulated by Quiltor\n";
    // OBJ counts vertices from 1 through the whole file. After a first mesh of 4 vertices the
    // offset is 5, so local id 0 of the second mesh is written as 5.
    uint64_t offset = 1;
    for (size_t i = 0; i < vertices.size(); ++i) {
        out << "o mesh_" << i << '\n';
        for (const auto& v : vertices[i])
            out << "v " << static_cast<double>(v[0]) << ' ' << static_cast<double>(v[1]) << ' '
                << static_cast<double>(v[2]) << '\n';
        for (const auto& f : faces[i])
            out << "f " << f[0] + offset << ' ' << f[1] + offset << ' ' << f[2] + offset << '\n';
        offset += vertices[i].size();
    }
    // Closing flushes what is still buffered, so a full disk may show only here. Stream errors
    // stick, which lets the one test below cover every write above.
    out.close();
    if (!out) throw_error("Unable to write file: {}", path);
    tavra::log_info("OBJ file saved: {}", path);
    return true;
}

}  // namespace qlt::SimMesh
