// Figures of mesh loading: edge and dihedral-edge extraction of a cloth grid
// against a plain sort of the same number of keys, and OBJ reading of the same
// grid against reading the file's bytes.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

#include "scene/mesh_edges.h"
#include "scene/mesh_reader.h"
#include "scene/mesh_writer.h"

#include "bench_timer.h"

int main() {
    // 708 x 708 quads: about one million triangles.
    const uint32_t n = 708, m = n + 1;
    std::vector<std::array<float, 3>> vertices;
    std::vector<std::array<uint32_t, 3>> faces;
    for (uint32_t j = 0; j < m; j++)
        for (uint32_t i = 0; i < m; i++) vertices.push_back({float(i) / n, 0.0f, float(j) / n});
    for (uint32_t j = 0; j < n; j++)
        for (uint32_t i = 0; i < n; i++) {
            const uint32_t a = j * m + i, b = a + 1, c = a + m, d = c + 1;
            faces.push_back({a, b, d});
            faces.push_back({a, d, c});
        }
    // Shuffled faces: a mesh file's order carries no locality promise.
    std::shuffle(faces.begin(), faces.end(), std::mt19937(1));
    fmt::print("grid: {} vertices, {} triangles\n", vertices.size(), faces.size());

    std::vector<std::array<uint32_t, 2>> edges;
    std::vector<std::array<uint32_t, 4>> dihedral;
    const double extract = best_seconds(3, [&] { qlt::SimMesh::extract_edges_from_surface(faces, edges, dihedral, true); });
    std::vector<uint64_t> keys(faces.size() * 3);
    const double sort_only = best_seconds(3, [&] {
        std::mt19937_64 rng(2);
        for (auto& k : keys) k = rng();
        std::sort(keys.begin(), keys.end());
    });
    fmt::print("edge extraction:            {:8.1f} ms ({} edges, {} dihedral)\n", extract * 1e3, edges.size(),
               dihedral.size());
    fmt::print("reference: sort of 3F keys: {:8.1f} ms (incl. key generation)\n", sort_only * 1e3);

    const auto path = std::filesystem::temp_directory_path() / "qlt_scene_bench_grid.obj";
    qlt::SimMesh::saveToOBJ_combined({vertices}, {faces}, path.string());
    const double bytes = double(std::filesystem::file_size(path));
    const double read = best_seconds(3, [&] {
        qlt::SimMesh::TriangleMeshData mesh;
        qlt::SimMesh::read_mesh_file(path.string(), mesh);
    });
    const double raw = best_seconds(3, [&] {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
    });
    fmt::print("OBJ read with edges:        {:8.1f} ms ({:.1f} MB)\n", read * 1e3, bytes / 1e6);
    fmt::print("reference: file bytes only: {:8.1f} ms\n", raw * 1e3);
    std::filesystem::remove(path);
}
