/*
 * Merges the meshes of all objects into one record with global numbering and derives from it
 * everything the later set-up reads: adjacency, components, areas, volumes and masses. Input is
 * validated first, then prefix arrays fix where each object's elements start, and the elements are
 * copied with shifted indices. Each later step builds on the one before: vertex lists lead to face
 * sides, sides to edge adjacency, faces and tets to areas and volumes, and these to masses. Bad
 * input throws an error that names the object. Upload copies the finished record to the device,
 * and a separate function frees the members needed only for set-up.
 */
#include "Solver/SimulationCore/init_mesh_data.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <utility>
#include <variant>

#include "Solver/Core/aabb.h"
#include "Solver/Core/errors.h"
#include "Solver/SimulationCore/resize_helpers.h"
#include "Solver/Utils/cpu_parallel.h"

namespace qlt {

// Packs lists into one array: n + 1 offsets counted from the start of the array, then the entries.
// The lists {5, 7}, {} and {4} become 4, 6, 6, 7, 5, 7, 4, so list i spans packed[i] to packed[i +
// 1] and an empty list has two equal offsets. Without any list the result is the single entry 1.
void build_csr_offsets(std::vector<uint32_t>& packed, const std::vector<std::vector<uint32_t>>& lists) {
    const size_t n = lists.size();
    uint64_t total = n + 1;
    for (const auto& list : lists) total += list.size();
    // The sum is kept in 64 bits and checked before the narrowing below, where a larger one would
    // wrap.
    if (total > std::numeric_limits<uint32_t>::max())
        tavra::fatal("Packed list of {} entries exceeds the 32-bit offset range", total);
    Initializer::assign_zeroed(packed, total);
    uint32_t offset = uint32_t(n + 1);
    for (size_t i = 0; i < n; ++i) {
        packed[i] = offset;
        offset += uint32_t(lists[i].size());
    }
    packed[n] = offset;
    // All offsets are final at this point and the target ranges are disjoint, so the lists can be
    // copied in parallel.
    CpuParallel::parallel_for(0, uint32_t(n), [&](uint32_t i) {
        std::copy(lists[i].begin(), lists[i].end(), packed.begin() + packed[i]);
    });
}

namespace Initializer {

using tavra::float3;
using Material::MaterialType;

namespace {

// lists[v] = value(i, k) for every corner k < K of every element i < n with
// vertex(i, k) = v, in (i, k) order: a counting sort over the corners, so the
// cost is linear in the elements and every pass runs on all cores.
template <uint32_t K, typename Vertex, typename Value>
void build_incidence_lists(std::vector<std::vector<uint32_t>>& lists, uint32_t V, uint32_t n, Vertex&& vertex,
                           Value&& value) {
    lists.assign(V, {});
    if (n == 0) return;
    // A corner is stored as the single 32-bit number i * K + k, so the product has to fit.
    if (uint64_t(n) * K > std::numeric_limits<uint32_t>::max())
        tavra::fatal("{} elements of {} corners exceed the 32-bit corner range", n, K);
    std::vector<uint32_t> offsets;
    Initializer::assign_zeroed(offsets, size_t(V) + 1);
    // First pass: count the corners at each vertex. Elements share vertices, hence the atomic add.
    CpuParallel::parallel_for(0, n, [&](uint32_t i) {
        for (uint32_t k = 0; k < K; ++k) tavra::compute::atomic_fetch_add(offsets[vertex(i, k)], 1u);
    });
    uint32_t running = 0;
    // Turns counts into start positions in place: counts 2, 0, 3 become 0, 2, 2, and running ends
    // at 5, the closing offset.
    for (uint32_t v = 0; v < V; ++v) running += std::exchange(offsets[v], running);
    offsets[V] = running;
    // The second pass advances this copy, since the unchanged starts in offsets are still needed
    // to cut out each vertex's range.
    std::vector<uint32_t> cursor(offsets.begin(), offsets.end() - 1);
    std::vector<uint32_t> corners;
    Initializer::assign_zeroed(corners, size_t(n) * K);
    CpuParallel::parallel_for(0, n, [&](uint32_t i) {
        for (uint32_t k = 0; k < K; ++k)
            corners[tavra::compute::atomic_fetch_add(cursor[vertex(i, k)], 1u)] = i * K + k;
    });
    CpuParallel::parallel_for(0, V, [&](uint32_t v) {
        const auto first = corners.begin() + offsets[v], last = corners.begin() + offsets[v + 1];
        // Parallel insertion leaves the corners of a vertex in an order that depends on timing.
        // Corner numbers ascend with (i, k), so sorting makes the result the same on every run.
        // With K = 3, corner 7 decodes to element 2, corner 1.
        std::sort(first, last);
        auto& list = lists[v];
        list.resize(size_t(last - first));
        for (size_t j = 0; j < list.size(); ++j) list[j] = value(first[j] / K, first[j] % K);
    });
}


// Marks "none" or "not visited yet". As the largest 32-bit value it is also the neutral start for
// the searches below that keep the lowest failing index.
constexpr uint32_t invalid = 0xFFFFFFFFu;
// Floors for areas, volumes and vertex masses. Smaller values are raised to them, so later
// divisions by a mass stay finite.
constexpr float min_area = 1e-7f;
constexpr float min_volume = 1e-8f;
constexpr float min_vert_mass = 1e-7f;
// Start value of the bounding-box reduction: its corners sit at opposite extremes, so the first
// box merged in replaces it.
const AABB empty_box{tavra::float3{3.4028235e38f}, tavra::float3{-3.4028235e38f}};

// Calls f with whichever material the object holds; f must compile for every kind and return the
// same type for each.
template <typename F>
auto visit_common(const WorldData& object, F&& f) {
    return std::visit([&](const auto& material) { return f(material); }, object.physics_material);
}
bool is_shell(const WorldData& object) {
    return visit_common(object, [](const auto& m) { return m.is_shell; });
}
bool holds_rigid_material(const WorldData& object) {
    return std::holds_alternative<RigidMaterial>(object.physics_material);
}

float3 to_float3(const std::array<float, 3>& p) { return {p[0], p[1], p[2]}; }

// Every index the set-up will follow comes from the script: check them all
// before any array is addressed with them.
void validate_object(const WorldData& object) {
    const auto& mesh = object.mesh;
    const size_t n = mesh.vertices.size();
    // Compares against the object's own vertex count, because indices are still local here; the
    // shift to global numbers comes later in init_mesh_data.
    auto check = [&](const char* kind, size_t element, uint32_t v) {
        if (v >= n)
            throw_error("Object '{}': {} {} names vertex {}, but the object has {} vertices", object.model_name,
                        kind, element, v, n);
    };
    for (size_t i = 0; i < mesh.faces.size(); ++i)
        for (uint32_t v : mesh.faces[i]) check("face", i, v);
    for (size_t i = 0; i < mesh.edges.size(); ++i)
        for (uint32_t v : mesh.edges[i]) check("edge", i, v);
    for (size_t i = 0; i < mesh.dihedral_edges.size(); ++i)
        for (uint32_t v : mesh.dihedral_edges[i]) check("dihedral edge", i, v);
    for (size_t i = 0; i < mesh.tets.size(); ++i)
        for (uint32_t v : mesh.tets[i]) check("tetrahedron", i, v);
    // Pins and stiffnesses are matched by position, so the two arrays need equal lengths.
    if (object.fixed_point_indices.size() != object.fixed_point_stiffness.size())
        throw_error("Object '{}' has {} pinned vertices but {} pin stiffnesses", object.model_name,
                    object.fixed_point_indices.size(), object.fixed_point_stiffness.size());
    for (size_t j = 0; j < object.fixed_point_indices.size(); ++j) check("pin", j, object.fixed_point_indices[j]);
    // Every later stage computes with the rest positions: a non-finite
    // position, or one that the object's transform takes out of range, stops
    // here.
    const tavra::float4x4 model = make_model_matrix(object.translation, object.rotation, object.scale);
    auto finite = [](const float3& p) { return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z); };
    auto rest = [&](const float3& p) { return tavra::make_float3(model * tavra::make_float4(p, 1.0f)); };
    // Reduces to the lowest failing vertex rather than throwing inside the loop, so the error
    // names the same vertex however the work is split.
    const uint32_t bad = CpuParallel::parallel_for_and_reduce(
        0, parallel_detail::checked_loop_size(n, "Vertex position check"),
        [&](uint32_t v) {
            const float3 p = to_float3(mesh.vertices[v]);
            // Both tests are needed: a finite input position can still overflow once it is scaled
            // and moved.
            return finite(p) && finite(rest(p)) ? invalid : v;
        },
        [](uint32_t a, uint32_t b) { return std::min(a, b); }, invalid);
    if (bad != invalid) {
        const float3 p = to_float3(mesh.vertices[bad]), x = rest(p);
        if (!finite(p))
            throw_error("Object '{}': vertex {} has the non-finite position ({}, {}, {})", object.model_name, bad,
                        p.x, p.y, p.z);
        throw_error("Object '{}': vertex {} at ({}, {}, {}) has the non-finite rest position ({}, {}, {})",
                    object.model_name, bad, p.x, p.y, p.z, x.x, x.y, x.z);
    }
    const bool rigid_type = object.material_type == MaterialType::Rigid;
    // Type and material are read separately later: the type marks the vertices and decides whether
    // tets are required, the held material gives thickness, mass and density. They must agree on
    // whether the object is rigid.
    if (rigid_type != holds_rigid_material(object))
        throw_error("Object '{}' has material type {} but holds the material of kind {}", object.model_name,
                    int(object.material_type), object.physics_material.index());
    // Lame parameters divide by 1 - 2 nu and 1 + nu: outside (-1, 0.5) they are infinite or negative.
    std::visit(
        [&](const auto& m) {
            // Applies only to material kinds that have the member. The negated test refuses NaN as
            // well.
            if constexpr (requires { m.poisson_ratio; })
                if (!(m.poisson_ratio > -1.0f && m.poisson_ratio < 0.5f))
                    throw_error("Object '{}' has poisson_ratio {}; it must lie in (-1, 0.5)", object.model_name,
                                m.poisson_ratio);
        },
        object.physics_material);
}

}  // namespace

// Returns 0 for a solid, the diameter for a rod and the material's thickness for other shells. The
// shell test comes first, so a tetrahedral material throws only if it is marked as a shell.
float object_thickness(const WorldData& object) {
    if (!is_shell(object)) return 0.0f;
    return std::visit(
        [&](const auto& m) -> float {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, TetMaterial>)
                throw_error("Mesh {} should not have thickness", object.model_name);
            else if constexpr (std::is_same_v<M, RodMaterial>)
                return 2.0f * m.radius;
            else
                return m.thickness;
        },
        object.physics_material);
}

// Expects a fresh record: fixed_verts is appended to, and sa_is_fixed is written only for pins,
// the other entries relying on the zeros that resize puts into new elements.
void init_mesh_data(const std::vector<WorldData>& world_data, MeshData<std::vector>* mesh_data) {
    MeshData<std::vector>& md = *mesh_data;
    const uint64_t object_count = world_data.size();
    if (object_count > std::numeric_limits<uint32_t>::max()) throw_error("Too many objects: {}", object_count);
    const uint32_t M = uint32_t(object_count);

    // All objects are checked before the record is touched, so input refused here leaves it
    // unchanged.
    for (const WorldData& object : world_data) validate_object(object);
    // Thicknesses are needed per element below; a tetrahedral shell is refused
    // here, before anything is built.
    std::vector<float> thickness(M);
    for (uint32_t m = 0; m < M; ++m) thickness[m] = object_thickness(world_data[m]);

    // 1. Header, object maps and prefix arrays (64-bit running counts: the
    // record's counts are 32-bit).
    md.num_meshes = M;
    md.prefix_num_verts.assign(M + 1, 0);
    md.prefix_num_faces.assign(M + 1, 0);
    md.prefix_num_edges.assign(M + 1, 0);
    md.prefix_num_dihedral_edges.assign(M + 1, 0);
    md.prefix_num_tets.assign(M + 1, 0);
    md.sorted_to_registration.assign(M, 0);
    md.registration_to_sorted.assign(M, invalid);
    md.sa_mesh_translation.resize(M);
    md.sa_mesh_rotation.resize(M);
    md.sa_mesh_scale.resize(M);
    md.fixed_verts_per_mesh.resize(M);
    uint64_t counts[5] = {0, 0, 0, 0, 0};
    std::vector<uint32_t>* prefixes[5] = {&md.prefix_num_verts, &md.prefix_num_faces, &md.prefix_num_edges,
                                          &md.prefix_num_dihedral_edges, &md.prefix_num_tets};
    for (uint32_t m = 0; m < M; ++m) {
        const WorldData& object = world_data[m];
        const uint32_t id = object.registration_id;
        // M ids, each below M and none repeated, form a permutation, so the two maps are inverses.
        // Ids 2, 0, 1 give sorted_to_registration 2, 0, 1 and registration_to_sorted 1, 2, 0.
        if (id >= M || md.registration_to_sorted[id] != invalid)
            throw_error("Object '{}' has registration id {}; the {} registered objects need the ids 0 to {}, "
                        "each once",
                        object.model_name, id, M, M - 1);
        md.sorted_to_registration[m] = id;
        md.registration_to_sorted[id] = m;
        const size_t sizes[5] = {object.mesh.vertices.size(), object.mesh.faces.size(), object.mesh.edges.size(),
                                 object.mesh.dihedral_edges.size(), object.mesh.tets.size()};
        // The start is stored before the object's own size is added: objects with 4 and 6 vertices
        // give 0, 4 and, after the loop, 10. The check at the end of each step guarantees that the
        // next narrowing loses nothing.
        for (int k = 0; k < 5; ++k) {
            (*prefixes[k])[m] = uint32_t(counts[k]);
            counts[k] += sizes[k];
            if (counts[k] > std::numeric_limits<uint32_t>::max())
                throw_error("Object '{}' brings the scene beyond 2^32 elements", object.model_name);
        }
    }
    for (int k = 0; k < 5; ++k) (*prefixes[k])[M] = uint32_t(counts[k]);
    const uint32_t V = md.num_verts = uint32_t(counts[0]);
    const uint32_t F = md.num_faces = uint32_t(counts[1]);
    const uint32_t E = md.num_edges = uint32_t(counts[2]);
    const uint32_t D = md.num_dihedral_edges = uint32_t(counts[3]);
    const uint32_t T = md.num_tets = uint32_t(counts[4]);

    // 2.
    tavra::log_info("Mesh : (numVerts : {}) (numFaces : {})  (numEdges : {}) (numDihedralEdges : {}), (numTets : {})",
                    V, F, E, D, T);

    // 3. Sizing.
    md.sa_rest_x.resize(V);
    md.sa_rest_v.resize(V);
    md.sa_model_x.resize(V);
    md.sa_scaled_model_x.resize(V);
    md.sa_material_x.resize(V);
    md.sa_is_fixed.resize(V);
    md.sa_fixed_stiffness.resize(V);
    md.sa_vert_material_type.resize(V);
    md.sa_vert_local_id.resize(V);
    md.sa_vert_mesh_id.resize(V);
    md.sa_faces.resize(F);
    md.sa_edges.resize(E);
    md.sa_dihedral_edges.resize(D);
    md.sa_tets.resize(T);
    md.sa_mesh_face_orientation.resize(M);
    md.sa_face_mesh_id.resize(F);
    md.sa_edge_mesh_id.resize(E);
    md.sa_dihedral_edge_mesh_id.resize(D);
    md.sa_tet_mesh_id.resize(T);

    // 4. Per object.
    for (uint32_t m = 0; m < M; ++m) {
        const WorldData& object = world_data[m];
        const auto& mesh = object.mesh;
        // Global number of the object's first vertex. Adding it to local indices moves them to the
        // scene's numbering: with s = 4 the local face (0, 1, 2) becomes (4, 5, 6).
        const uint32_t s = md.prefix_num_verts[m];
        md.sa_mesh_translation[m] = object.translation;
        md.sa_mesh_rotation[m] = object.rotation;
        md.sa_mesh_scale[m] = object.scale;
        md.sa_mesh_face_orientation[m] = object.face_orientation;

        const tavra::float4x4 model = make_model_matrix(object.translation, object.rotation, object.scale);
        const uint32_t material_type = uint32_t(object.material_type);
        CpuParallel::parallel_for(0, uint32_t(mesh.vertices.size()), [&](uint32_t i) {
            const uint32_t g = s + i;
            const float3 p = to_float3(mesh.vertices[i]);
            md.sa_model_x[g] = p;
            md.sa_scaled_model_x[g] = p * object.scale;
            // Rest positions carry the full transform, the same one validate_object tested for
            // finite results, whereas the scaled model position above has the scale alone.
            md.sa_rest_x[g] = tavra::make_float3(model * tavra::make_float4(p, 1.0f));
            md.sa_rest_v[g] = float3{};
            md.sa_vert_mesh_id[g] = m;
            md.sa_vert_material_type[g] = material_type;
            md.sa_vert_local_id[g] = i;
            // Takes x and z of the untransformed position; y is dropped.
            md.sa_material_x[g] = tavra::float2{p.x, p.z};
        });
        const uint32_t f0 = md.prefix_num_faces[m];
        CpuParallel::parallel_for(0, uint32_t(mesh.faces.size()), [&](uint32_t i) {
            const auto& f = mesh.faces[i];
            md.sa_faces[f0 + i] = tavra::uint3{s + f[0], s + f[1], s + f[2]};
            md.sa_face_mesh_id[f0 + i] = m;
        });
        const uint32_t e0 = md.prefix_num_edges[m];
        CpuParallel::parallel_for(0, uint32_t(mesh.edges.size()), [&](uint32_t i) {
            const auto& e = mesh.edges[i];
            md.sa_edges[e0 + i] = tavra::uint2{s + e[0], s + e[1]};
            md.sa_edge_mesh_id[e0 + i] = m;
        });
        const uint32_t d0 = md.prefix_num_dihedral_edges[m];
        CpuParallel::parallel_for(0, uint32_t(mesh.dihedral_edges.size()), [&](uint32_t i) {
            const auto& e = mesh.dihedral_edges[i];
            md.sa_dihedral_edges[d0 + i] = tavra::uint4{s + e[0], s + e[1], s + e[2], s + e[3]};
            md.sa_dihedral_edge_mesh_id[d0 + i] = m;
        });
        const uint32_t t0 = md.prefix_num_tets[m];
        CpuParallel::parallel_for(0, uint32_t(mesh.tets.size()), [&](uint32_t i) {
            const auto& t = mesh.tets[i];
            md.sa_tets[t0 + i] = tavra::uint4{s + t[0], s + t[1], s + t[2], s + t[3]};
            md.sa_tet_mesh_id[t0 + i] = m;
        });

        // Pins, in pin order.
        md.fixed_verts_per_mesh[m].resize(object.fixed_point_indices.size());
        // Runs serially because it appends to the shared fixed_verts. A vertex pinned twice is
        // listed twice and keeps the last stiffness.
        for (size_t j = 0; j < object.fixed_point_indices.size(); ++j) {
            const uint32_t g = s + object.fixed_point_indices[j];
            md.sa_is_fixed[g] = 1;
            md.sa_fixed_stiffness[g] = object.fixed_point_stiffness[j];
            md.fixed_verts.push_back(g);
            md.fixed_verts_per_mesh[m][j] = g;
        }

        const uint32_t e = md.prefix_num_verts[m + 1];
        // Needs the rest positions written above, and the edge sum below needs the shifted edges
        // as well, so both follow the copy loops.
        const AABB bounds = CpuParallel::parallel_for_and_reduce(
            s, e, [&](uint32_t v) { return AABB{md.sa_rest_x[v], md.sa_rest_x[v]}; },
            [](const AABB& a, const AABB& b) { return a + b; }, empty_box);
        const uint32_t edge_count = uint32_t(mesh.edges.size());
        const float length_sum = CpuParallel::parallel_for_and_reduce_sum(e0, e0 + edge_count, [&](uint32_t i) {
            return tavra::length(md.sa_rest_x[md.sa_edges[i].x] - md.sa_rest_x[md.sa_edges[i].y]);
        });
        // An object without edges reports 0 instead of dividing by zero.
        const float avg_edge_length = edge_count ? length_sum / float(edge_count) : 0.0f;
        tavra::log_info(
            "Mesh {:<2} : numVerts = {:<5}, numFaces = {:<5}, numEdges = {:<5}, numTets = {:5} avgEdgeLength = "
            "{:2.4f}, AABB range = {}",
            m, mesh.vertices.size(), mesh.faces.size(), edge_count, mesh.tets.size(), avg_edge_length,
            bounds.max - bounds.min);
    }

    // 5. Vertex adjacency, in element order.
    build_incidence_lists<3>(md.vert_adj_faces, V, F, [&](uint32_t f, uint32_t k) { return md.sa_faces[f][k]; },
                             [](uint32_t f, uint32_t) { return f; });
    build_csr_offsets(md.sa_vert_adj_faces_csr, md.vert_adj_faces);
    build_incidence_lists<2>(md.vert_adj_edges, V, E, [&](uint32_t i, uint32_t k) { return md.sa_edges[i][k]; },
                             [](uint32_t i, uint32_t) { return i; });
    build_csr_offsets(md.sa_vert_adj_edges_csr, md.vert_adj_edges);
    // A solid vertex's volume is a quarter of its tets'; nothing after the
    // set-up reads the lists.
    std::vector<std::vector<uint32_t>> vert_adj_tets;
    build_incidence_lists<4>(vert_adj_tets, V, T, [&](uint32_t i, uint32_t k) { return md.sa_tets[i][k]; },
                             [](uint32_t i, uint32_t) { return i; });
    // Each corner of an edge stores the opposite end: edge (3, 8) puts 8 in the list of 3 and 3 in
    // the list of 8. The order matches vert_adj_edges, so entry j of both lists at a vertex
    // belongs to the same edge.
    build_incidence_lists<2>(md.vert_adj_verts, V, E, [&](uint32_t i, uint32_t k) { return md.sa_edges[i][k]; },
                             [&](uint32_t i, uint32_t k) { return md.sa_edges[i][1 - k]; });
    build_csr_offsets(md.sa_vert_adj_verts_csr, md.vert_adj_verts);

    // 6. Connected components over edges, numbered by their lowest vertex.
    md.vert_component_id.assign(V, invalid);
    std::vector<uint32_t> stack;
    for (uint32_t m = 0; m < M; ++m) {
        const uint32_t s = md.prefix_num_verts[m], e = md.prefix_num_verts[m + 1];
        // Component numbers restart at 0 for each object, so a component is identified only
        // together with its object.
        uint32_t c = 0;
        for (uint32_t v = s; v < e; ++v) {
            // The first vertex not reached so far starts a new component; a vertex without edges
            // forms one alone.
            if (md.vert_component_id[v] != invalid) continue;
            // Reaching the marker value would make a numbered vertex look unvisited.
            if (c == invalid) tavra::fatal("Topology component count overflow in registered object {}.", m);
            md.vert_component_id[v] = c;
            stack.push_back(v);
            // Flood fill with an explicit stack, so a long chain of vertices cannot exhaust the
            // call stack.
            while (!stack.empty()) {
                const uint32_t u = stack.back();
                stack.pop_back();
                for (uint32_t w : md.vert_adj_verts[u]) {
                    if (w < s || w >= e)
                        tavra::fatal("Topology edge ({}, {}) crosses registered object {} vertex range [{}, {}).", u,
                                     w, m, s, e);
                    if (md.vert_component_id[w] == invalid) {
                        // Marked when pushed, not when popped, so each vertex enters the stack
                        // once.
                        md.vert_component_id[w] = c;
                        stack.push_back(w);
                    }
                }
            }
            ++c;
        }
    }

    // 7. Edge and face adjacency.
    md.edge_adj_faces.assign(E, {});
    md.edge_adj_edges.assign(E, {});
    md.sa_face_edges.assign(F, tavra::uint3{});
    // For face (a, b, c): the first edge met for each side {a, b}, {b, c},
    // {c, a} in the vertex-edge lists of a, b and c; returns the sides found.
    auto collect_sides = [&](uint32_t f, uint32_t side_edge[3]) {
        const tavra::uint3 tri = md.sa_faces[f];
        auto side_of = [&](uint32_t p, uint32_t q) -> int {
            // Matches the two ends in either order, because the edge list may store a side in the
            // opposite direction to the face.
            auto is = [&](uint32_t u, uint32_t w) { return (p == u && q == w) || (p == w && q == u); };
            if (is(tri.x, tri.y)) return 0;
            if (is(tri.y, tri.z)) return 1;
            if (is(tri.z, tri.x)) return 2;
            return -1;
        };
        uint32_t found = 0;
        for (int k = 0; k < 3; ++k)
            for (uint32_t edge : md.vert_adj_edges[tri[k]]) {
                const int side = side_of(md.sa_edges[edge].x, md.sa_edges[edge].y);
                // Each side is met from both of its ends, and duplicate edges may exist; only the
                // first match is kept and counted, so 3 means that all sides were found.
                if (side < 0 || side_edge[side] != invalid) continue;
                side_edge[side] = edge;
                ++found;
            }
        return found;
    };
    // Errors found inside a parallel pass are raised after it, for the lowest
    // index, so the message does not depend on the task count.
    uint32_t bad_face = invalid;
    CpuParallel::parallel_for(0, F, [&](uint32_t f) {
        uint32_t side_edge[3] = {invalid, invalid, invalid};
        // A repeated vertex merges two sides into one vertex pair.
        if (collect_sides(f, side_edge) != 3) {
            // Keeps the lowest failing face whatever the order in which tasks finish.
            tavra::compute::atomic_fetch_min(bad_face, f);
            return;
        }
        md.sa_face_edges[f] = tavra::uint3{side_edge[0], side_edge[1], side_edge[2]};
    });
    if (bad_face != invalid) {
        // The loop kept only the face number, so the search is repeated to get the count for the
        // message.
        uint32_t side_edge[3] = {invalid, invalid, invalid};
        const uint32_t found = collect_sides(bad_face, side_edge);
        const uint32_t m = md.sa_face_mesh_id[bad_face];
        throw_error("Face {} adj edge count {} != 3 (object '{}', local face {}: a repeated vertex or a side "
                    "missing from the edge list)",
                    bad_face, found, world_data[m].model_name, bad_face - md.prefix_num_faces[m]);
    }
    // Serial, since faces sharing an edge append to the same list; each list therefore holds its
    // faces in ascending order.
    for (uint32_t f = 0; f < F; ++f)
        for (int k = 0; k < 3; ++k) {
            const uint32_t e = md.sa_face_edges[f][k];
            md.edge_adj_faces[e].push_back(f);
        }
    // Each edge adds the other two sides of every face on it, so an edge between two triangles
    // gets four neighbours and a border edge two. A task writes only its own edge's list, which
    // allows the parallel loop.
    CpuParallel::parallel_for(0, E, [&](uint32_t e) {
        auto& list = md.edge_adj_edges[e];
        for (uint32_t f : md.edge_adj_faces[e]) {
            const tavra::uint3 sides = md.sa_face_edges[f];
            if (sides.x == e) list.insert(list.end(), {sides.y, sides.z});
            else if (sides.y == e) list.insert(list.end(), {sides.x, sides.z});
            else if (sides.z == e) list.insert(list.end(), {sides.x, sides.y});
            else tavra::fatal("Can not find adjacent edge");
        }
    });
    build_csr_offsets(md.sa_edge_adj_faces_csr, md.edge_adj_faces);
    build_csr_offsets(md.sa_edge_adj_edges_csr, md.edge_adj_edges);

    // 8. Areas, volumes and thicknesses.
    md.sa_vert_area.resize(V);
    md.sa_edge_area.resize(E);
    md.sa_face_area.resize(F);
    md.sa_tet_volume.resize(T);
    md.sa_vert_volume.resize(V);
    md.sa_vert_thickness.resize(V);
    md.sa_edge_thickness.resize(E);
    md.sa_face_thickness.resize(F);
    // Counters shared by the tasks. Relaxed order is enough because they are read only after the
    // loops have ended.
    std::atomic<uint32_t> small_area{0}, small_volume{0};
    const auto& x = md.sa_rest_x;
    CpuParallel::parallel_for(0, F, [&](uint32_t f) {
        const tavra::uint3 t = md.sa_faces[f];
        // Half the length of the cross product of two sides. The negated test below raises NaN to
        // the floor too.
        float area = 0.5f * tavra::length(tavra::cross(x[t.y] - x[t.x], x[t.z] - x[t.x]));
        if (!(area >= min_area)) {
            area = min_area;
            small_area.fetch_add(1, std::memory_order_relaxed);
        }
        md.sa_face_area[f] = area;
        md.sa_face_thickness[f] = thickness[md.sa_face_mesh_id[f]];
    });
    CpuParallel::parallel_for(0, T, [&](uint32_t i) {
        const tavra::uint4 t = md.sa_tets[i];
        // Signed volume, a sixth of the triple product. A tet with reversed corner order comes out
        // negative and is raised to the floor and counted like a tiny one.
        float volume = tavra::dot(x[t.y] - x[t.x], tavra::cross(x[t.z] - x[t.x], x[t.w] - x[t.x])) / 6.0f;
        if (!(volume >= min_volume)) {
            volume = min_volume;
            small_volume.fetch_add(1, std::memory_order_relaxed);
        }
        md.sa_tet_volume[i] = volume;
    });
    uint32_t faceless_vertex = invalid;
    CpuParallel::parallel_for(0, V, [&](uint32_t v) {
        const auto& faces = md.vert_adj_faces[v];
        if (faces.empty()) {
            // Recorded here and raised after the loop, so the error names the lowest vertex
            // without a face.
            tavra::compute::atomic_fetch_min(faceless_vertex, v);
            return;
        }
        double area = 0.0;
        // Each face gives a third of its area to each corner: six faces of 0.02 around a vertex
        // give 0.04. Summing in double limits rounding over many small faces.
        for (uint32_t f : faces) area += double(md.sa_face_area[f]) / 3.0;
        float a = float(area);
        if (!(a >= min_area)) {
            a = min_area;
            small_area.fetch_add(1, std::memory_order_relaxed);
        }
        md.sa_vert_area[v] = a;
        const uint32_t m = md.sa_vert_mesh_id[v];
        if (is_shell(world_data[m])) {
            md.sa_vert_thickness[v] = thickness[m];
            // A shell vertex takes its share of surface times thickness, a solid one a quarter of
            // every tet around it, which is 0 when the object has no tets.
            md.sa_vert_volume[v] = a * thickness[m];
        } else {
            md.sa_vert_thickness[v] = 0.0f;
            double volume = 0.0;
            for (uint32_t t : vert_adj_tets[v]) volume += double(md.sa_tet_volume[t]) * 0.25;
            md.sa_vert_volume[v] = float(volume);
        }
    });
    if (faceless_vertex != invalid) {
        const uint32_t v = faceless_vertex;
        const uint32_t m = md.sa_vert_mesh_id[v];
        throw_error("Vertex {} has no adjacent face! (object '{}', local vertex {})", v, world_data[m].model_name,
                    md.sa_vert_local_id[v]);
    }
    CpuParallel::parallel_for(0, E, [&](uint32_t e) {
        double area = 0.0;
        // A third of every adjacent face, as for the vertices, so a border edge receives a share
        // from one face only. An edge without any face ends at the floor.
        for (uint32_t f : md.edge_adj_faces[e]) area += double(md.sa_face_area[f]) / 3.0;
        float a = float(area);
        if (!(a >= min_area)) {
            a = min_area;
            small_area.fetch_add(1, std::memory_order_relaxed);
        }
        md.sa_edge_area[e] = a;
        md.sa_edge_thickness[e] = thickness[md.sa_edge_mesh_id[e]];
    });
    if (small_area.load())
        tavra::log_warning("{} faces have small area < {}, set to {:.3e}", small_area.load(), min_area, min_area);
    if (small_volume.load())
        tavra::log_warning("{} tets have small volume < {}, set to {:.3e}", small_volume.load(), min_volume,
                           min_volume);

    // 9. Per-object volume, surface area and body mass.
    md.sa_body_mass.assign(M, 0.0f);
    md.sa_mesh_volume.assign(M, 0.0f);
    md.sa_mesh_surface_area.assign(M, 0.0f);
    for (uint32_t m = 0; m < M; ++m) {
        const WorldData& object = world_data[m];
        const uint32_t f0 = md.prefix_num_faces[m], f1 = md.prefix_num_faces[m + 1];
        const bool shell = is_shell(object);
        float volume;
        // Three sources of volume: area times thickness for a shell, the enclosed volume for a
        // solid given only by its surface, and the sum of its tets otherwise.
        if (shell) {
            volume = CpuParallel::parallel_for_and_reduce_sum(
                f0, f1, [&](uint32_t f) { return md.sa_face_area[f] * md.sa_face_thickness[f]; });
        } else if (md.prefix_num_tets[m] == md.prefix_num_tets[m + 1]) {
            if (object.material_type == MaterialType::Tetrahedral)
                throw_error("Mesh {} is set as Tetrahedral type but has no tetrahedron elements! (object '{}')", m,
                            object.model_name);
            // The enclosed volume is only defined for a closed surface; an
            // open one would give a volume that depends on the origin.
            for (uint32_t e = md.prefix_num_edges[m]; e < md.prefix_num_edges[m + 1]; ++e)
                if (md.edge_adj_faces[e].size() != 2)
                    throw_error("Object '{}' is a solid without tetrahedra, but its surface is not closed: edge {} "
                                "has {} faces; make it a shell",
                                object.model_name, e - md.prefix_num_edges[m], md.edge_adj_faces[e].size());
            // Adds the signed volumes of the tets spanned by the origin and each face. On a closed
            // surface the parts outside the body cancel, so the origin's position does not matter;
            // the sign tells the winding.
            volume = CpuParallel::parallel_for_and_reduce_sum(f0, f1, [&](uint32_t f) {
                const tavra::uint3 t = md.sa_faces[f];
                return tavra::dot(x[t.x], tavra::cross(x[t.y] - x[t.x], x[t.z] - x[t.x])) / 6.0f;
            });
            // An inward-wound surface encloses the same solid.
            if (volume < 0.0f) {
                tavra::log_warning("Object '{}' has inward-wound faces; using its enclosed volume {}",
                                   object.model_name, -volume);
                volume = -volume;
            }
            // Refuses zero and also NaN, for which every comparison is false.
            if (!(volume > 0.0f))
                throw_error("Object '{}' is a solid without tetrahedra, but its surface encloses no volume",
                            object.model_name);
        } else {
            volume = CpuParallel::parallel_for_and_reduce_sum(md.prefix_num_tets[m], md.prefix_num_tets[m + 1],
                                                              [&](uint32_t t) { return md.sa_tet_volume[t]; });
        }
        md.sa_mesh_volume[m] = volume;
        md.sa_mesh_surface_area[m] =
            CpuParallel::parallel_for_and_reduce_sum(f0, f1, [&](uint32_t f) { return md.sa_face_area[f]; });
        const auto [mass, density] = visit_common(object, [](const auto& mat) { return std::pair{mat.mass, mat.density}; });
        // A non-zero mass in the material wins; 0 means that it follows from the density, so
        // density 1000 and volume 0.002 give 2.
        md.sa_body_mass[m] = mass != 0.0f ? mass : density * volume;
        // Every position is finite, but a large enough one overflows the
        // single-precision areas and volumes the masses come from.
        if (!std::isfinite(volume) || !std::isfinite(md.sa_mesh_surface_area[m]) || !std::isfinite(md.sa_body_mass[m]))
            throw_error("Object '{}' has the rest volume {}, surface area {} and mass {}: its size is out of the "
                        "single-precision range",
                        object.model_name, volume, md.sa_mesh_surface_area[m], md.sa_body_mass[m]);
        const uint32_t vert_count = md.prefix_num_verts[m + 1] - md.prefix_num_verts[m];
        tavra::log_info("Mesh {}'s volume = {}{}, body mass = {}, avg vert mass = {}", m, volume,
                        shell ? fmt::format(", surface area = {}", md.sa_mesh_surface_area[m]) : std::string{},
                        md.sa_body_mass[m], md.sa_body_mass[m] / float(vert_count));
    }

    // 10. Vertex masses. Vertices of solid affine bodies carry no volume of
    // their own (the body's mass matrix holds its inertia), so their floor is
    // expected and not reported.
    md.sa_vert_mass.resize(V);
    md.sa_vert_mass_inv.resize(V);
    // Marks the bodies whose vertices are bound to land on the mass floor, so the loop below does
    // not warn about each of them.
    std::vector<uint8_t> quiet_floor(M);
    for (uint32_t m = 0; m < M; ++m)
        quiet_floor[m] = holds_rigid_material(world_data[m]) && !is_shell(world_data[m]) &&
                         md.prefix_num_tets[m] == md.prefix_num_tets[m + 1];
    CpuParallel::parallel_for(0, V, [&](uint32_t v) {
        const uint32_t m = md.sa_vert_mesh_id[v];
        // The vertex's share of its object's volume; the body mass is divided in the same
        // proportion.
        const float weight = md.sa_vert_volume[v] / md.sa_mesh_volume[m];
        const float mass = md.sa_body_mass[m] * weight;
        if (!(mass >= min_vert_mass) && !quiet_floor[m])
            tavra::log_warning("Vert {} in mesh {} has very small mass {}, volume = {}, weight = {}", v, m, mass,
                               md.sa_vert_volume[v], weight);
        // The argument order matters: std::max returns its first argument when the comparison
        // fails, so a NaN mass, such as from 0 / 0 in the weight, also becomes the floor.
        md.sa_vert_mass[v] = std::max(min_vert_mass, mass);
        // An inverse mass of 0 marks a pinned vertex as immovable, while its mass itself is kept.
        // The floor limits the other inverses to about 1e7.
        md.sa_vert_mass_inv[v] = md.sa_is_fixed[v] ? 0.0f : 1.0f / md.sa_vert_mass[v];
    });
}

// Frees set-up vectors by swapping each with an empty temporary; clear() would keep the memory.
// They are empty afterwards, so every stage that reads them has to run before this call.
// init_collision_data uses none of them.
void release_setup_members(MeshData<std::vector>& md) {
    const auto release = [](auto&... members) { ((std::remove_reference_t<decltype(members)>().swap(members)), ...); };
    release(md.sa_rest_v, md.sa_model_x, md.sa_scaled_model_x, md.sa_dihedral_edges, md.sa_dihedral_edge_mesh_id,
            md.sa_edge_thickness, md.sa_face_thickness, md.sa_vert_thickness, md.sa_vert_mass_inv,
            md.sa_fixed_stiffness, md.sa_vert_volume);
}

void upload_mesh_buffers(const tavra::compute::Device& device, tavra::compute::Stream& stream,
                         MeshData<std::vector>* host, MeshData<tavra::compute::Buffer>* device_data) {
    // The counts are plain numbers rather than buffers, so they are assigned one by one before the
    // arrays are mirrored.
    for_each_count([](const char*, uint32_t h, uint32_t& d) { d = h; }, *host, *device_data);
    mirror_group(device, stream, *host, *device_data, MirrorGroup::main);
    // Waits for the work queued on the stream before returning to the caller.
    stream << tavra::compute::synchronize();
}

}  // namespace Initializer
}  // namespace qlt
