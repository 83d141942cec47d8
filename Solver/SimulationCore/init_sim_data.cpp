/*
 * Turns the object list and the finished mesh record into the solver's host record, then mirrors
 * that record to the device. Set-up first picks the elements that can act, then numbers the DOFs
 * with soft vertices in front and four per rigid body behind them, and computes rest data from the
 * rest positions. From the element lists it derives each DOF's neighbours and the layout of the
 * off-diagonal Hessian blocks. init_sim_data must run first, because the upload, the release of
 * set-up lists and the sizing of the linear solver work on the counts and lists it leaves behind.
 */
#include "Solver/SimulationCore/init_sim_data.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <utility>
#include <variant>

#include "Solver/Core/errors.h"
#include "Solver/SimulationCore/affine_body_frame.h"
#include "Solver/SimulationCore/affine_body_mass.h"
#include "Solver/SimulationCore/constitution_rest_data.h"
#include "Solver/SimulationCore/hessian_layout.h"
#include "Solver/SimulationCore/resize_helpers.h"
#include "Solver/Utils/cpu_parallel.h"

namespace qlt::Initializer {

using tavra::float3;
using Material::MaterialType;

namespace {

// Being the largest 32-bit value, this also serves as the start value for the atomic minimum
// searches below: any real index replaces it, and finding it unchanged means nothing was reported.
constexpr uint32_t invalid = 0xFFFFFFFFu;
// Bits 16-30 of the vertex word hold the object index.
constexpr uint32_t max_objects = 0x8000u;
// Bit 31 of DOF and vertex indices is taken by flags in the property words
// and the pair records.
constexpr uint32_t max_index = 0x80000000u;
constexpr uint32_t pcg_scalar_count = 10240;

// Element-set initialisation: per-element storage and the per-DOF element
// lists, built by a counting sort so that the cost is linear in the elements.
template <typename Block>
void init_constitution_set(Block& block, uint32_t num_dof, StencilWork stencil_work) {
    // Each block goes through the same steps: optional work storage, a check for repeated DOFs,
    // then a count, an offset pass and a fill. A block without elements returns before its packed
    // list is built, so later readers must test for an empty element list before indexing
    // dof_elements_packed.
    constexpr uint32_t s = Block::stride;
    const uint32_t n = uint32_t(block.elements.size());
    if (n == 0) return;
    tavra::log_info("Init constraint {:12}: numElement = {}, stride = {}", Block::name, n, s);
    // Blocks outside stencil_work_v get their work arrays here regardless of the argument. The
    // others get them just when the caller asks for sized work; upload_sim_buffers covers the
    // device side when the host arrays stay empty.
    if (!stencil_work_v<Block> || stencil_work == StencilWork::sized) size_element_work(block);
    if constexpr (s >= 2) {
        // The first element naming one DOF twice, as a serial scan finds it.
        uint32_t repeated = invalid;
        // The atomic minimum makes the result independent of thread timing: if elements 7 and 3
        // both repeat a DOF, 3 is kept whichever thread gets there first.
        CpuParallel::parallel_for(0, n, [&](uint32_t e) {
            for (uint32_t i = 0; i < s; ++i)
                for (uint32_t j = i + 1; j < s; ++j)
                    if (element_dof(block.elements[e], i) == element_dof(block.elements[e], j))
                        tavra::compute::atomic_fetch_min(repeated, e);
        });
        if (repeated != invalid) {
            // Only the offending element is handed to the adjacency builder, with one scratch list
            // per DOF that is dropped afterwards. The array holds four indices, so a block with a
            // stride above 4 would need a larger one.
            uint32_t dofs[4];
            for (uint32_t k = 0; k < s; ++k) dofs[k] = element_dof(block.elements[repeated], k);
            std::vector<std::vector<uint32_t>> scratch(num_dof);
            build_vertex_adjacency(scratch, dofs, s);
        }
    }
    // Packed form: D + 1 offsets (the first is D + 1), then each DOF's elements.
    auto& packed = block.dof_elements_packed;
    // The sum is formed in 64 bits so that an oversized list is noticed here; in 32 bits it would
    // wrap and pass the test below.
    const uint64_t total = uint64_t(num_dof) + 1 + uint64_t(n) * s;
    if (total > std::numeric_limits<uint32_t>::max())
        tavra::fatal("Packed list of {} entries exceeds the 32-bit offset range", total);
    assign_zeroed(packed, total);
    // First pass: packed[d] temporarily holds how many elements name DOF d. The counts rely on the
    // array having been zeroed just before, and the increments are atomic because elements on
    // different threads share DOFs.
    CpuParallel::parallel_for(0, n, [&](uint32_t e) {
        for (uint32_t k = 0; k < s; ++k)
            tavra::compute::atomic_fetch_add(packed[element_dof(block.elements[e], k)], 1u);
    });
    uint32_t offset = num_dof + 1;
    // Replaces each count by the running offset and adds the old count to it. With 3 DOFs and the
    // springs (0,1) and (1,2), the counts 1, 2, 1 become the offsets 4, 5, 7, and the closing
    // entry is 8, which equals the total size 3 + 1 + 2 * 2.
    for (uint32_t d = 0; d < num_dof; ++d) offset += std::exchange(packed[d], offset);
    packed[num_dof] = offset;
    // The fill advances a separate copy of the offsets, because packed[d] must keep pointing at
    // the start of each list for the sort below and for later readers.
    std::vector<uint32_t> cursor(packed.begin(), packed.begin() + num_dof);
    CpuParallel::parallel_for(0, n, [&](uint32_t e) {
        for (uint32_t k = 0; k < s; ++k)
            packed[tavra::compute::atomic_fetch_add(cursor[element_dof(block.elements[e], k)], 1u)] = e;
    });
    block.dof_elements.assign(num_dof, {});
    // Threads claim slots in arbitrary order, so each list is sorted to make the result the same
    // on every run. The nested copy in dof_elements is a set-up convenience that
    // release_setup_lists frees; the packed form stays.
    CpuParallel::parallel_for(0, num_dof, [&](uint32_t d) {
        std::sort(packed.begin() + packed[d], packed.begin() + packed[d + 1]);
        block.dof_elements[d].assign(packed.begin() + packed[d], packed.begin() + packed[d + 1]);
    });
}

// Sizes the block's per-element members to n and writes element i by fill(i)
// on the fiber loop.
template <typename Block, typename Fill>
void fill_elements(Block& block, uint32_t n, Fill&& fill) {
    // fill runs concurrently for different i, so it may write only entry i of the block's members;
    // anything shared between elements needs an atomic, as the NaN search of the bending edges
    // does. The resize must come first because the threads write by index and never append.
    Constitutions::resize_elements(block, n);
    CpuParallel::parallel_for(0, n, fill);
}

// Hessian neighbours of every DOF: the other DOFs of the elements containing
// it, over every block, ascending and without repeats.
void build_hessian_adjacency(SimulationData<std::vector>& sd) {
    const uint32_t D = sd.num_dof;
    sd.hessian_adj_lists.assign(D, {});
    // Walks from the DOF to its elements through dof_elements_packed, so every non-empty block
    // must have been through init_constitution_set. The relation is symmetric: the springs (0,1)
    // and (1,2) give DOF 1 the neighbours 0 and 2, and give DOFs 0 and 2 the neighbour 1.
    CpuParallel::parallel_for(0, D, [&](uint32_t d) {
        // One scratch vector per thread keeps its capacity from DOF to DOF, which avoids an
        // allocation for each; it must therefore be cleared at the start of every call.
        thread_local std::vector<uint32_t> neighbours;
        neighbours.clear();
        for_each_block(
            [&](const auto& block) {
                constexpr uint32_t s = std::remove_cvref_t<decltype(block)>::stride;
                if constexpr (s >= 2) {
                    // An empty block has no packed offsets, so reading packed[d] would run past
                    // the end.
                    if (block.elements.empty()) return;
                    const auto& packed = block.dof_elements_packed;
                    for (uint32_t p = packed[d]; p < packed[d + 1]; ++p)
                        for (uint32_t k = 0; k < s; ++k) {
                            const uint32_t other = element_dof(block.elements[packed[p]], k);
                            if (other != d) neighbours.push_back(other);
                        }
                }
            },
            sd);
        // Two DOFs that share several elements are pushed once per element. Sorting brings the
        // repeats together, which std::unique needs since it removes adjacent duplicates only.
        std::sort(neighbours.begin(), neighbours.end());
        neighbours.erase(std::unique(neighbours.begin(), neighbours.end()), neighbours.end());
        sd.hessian_adj_lists[d].assign(neighbours.begin(), neighbours.end());
    });
}

bool holds_rigid_material(const WorldData& object) {
    return std::holds_alternative<RigidMaterial>(object.physics_material);
}

// Spring stiffness by material: the shear modulus times the thickness for
// cloth; rods carry no elastic moduli, so their springs take the rod's
// bending stiffness.
float spring_stiffness(const WorldData& object) {
    // The product is formed in double and rounded once at the end. For a Young's modulus of 1e6, a
    // Poisson ratio of 0.25 and a thickness of 0.001 it gives 1e6 / 2.5 * 0.001 = 400.
    if (const auto* cloth = std::get_if<ClothMaterial>(&object.physics_material))
        return float(double(cloth->youngs_modulus) / (2.0 * (1.0 + double(cloth->poisson_ratio))) *
                     double(cloth->thickness));
    if (const auto* rod = std::get_if<RodMaterial>(&object.physics_material)) return rod->bending_stiffness;
    tavra::fatal("Spring element on object '{}' without a cloth or rod material", object.model_name);
}

// Remembers the first rigid object and rejects a non-rigid one after it: cloth, rigid, rod fails
// at the rod, while cloth, rod, rigid passes. An empty scene passes too. Catching this here gives
// an error that names both objects, before the identity check in init_sim_data would stop with a
// fatal one.
void check_object_order(const std::vector<WorldData>& world_data) {
    if (world_data.size() > max_objects)
        throw_error("The scene has {} objects; at most {} fit the vertex property word", world_data.size(),
                    max_objects);
    const WorldData* first_rigid = nullptr;
    for (const WorldData& object : world_data) {
        if (object.material_type == MaterialType::Rigid) {
            if (!first_rigid) first_rigid = &object;
        } else if (first_rigid) {
            throw_error("Object '{}' (material type {}) sorts after the rigid body '{}': every soft object must come "
                        "before the rigid bodies, so that soft vertices own the first DOFs",
                        object.model_name, int(object.material_type), first_rigid->model_name);
        }
    }
}

}  // namespace

// Vertices x and y span the shared edge; z and w are the opposite corners. The edge must be at
// least 1e-6 long and each cross product, twice a triangle's area, at least 1e-10. The comparisons
// are written so that a NaN position fails them. Index range and repeats are settled first,
// because the positions may be read only with valid indices.
bool bending_edge_has_valid_geometry(const tavra::uint4& edge, const std::vector<float3>& positions) {
    for (int i = 0; i < 4; ++i) {
        if (edge[i] >= positions.size()) return false;
        for (int j = i + 1; j < 4; ++j)
            if (edge[i] == edge[j]) return false;
    }
    const float3 x0 = positions[edge.x];
    const float3 e = positions[edge.y] - x0;
    if (!(tavra::length_squared(e) >= 1e-12f)) return false;
    if (!(tavra::length_squared(tavra::cross(positions[edge.z] - x0, e)) >= 1e-20f)) return false;
    return tavra::length_squared(tavra::cross(positions[edge.w] - x0, e)) >= 1e-20f;
}

// Fills the host record in numbered stages, each using results of the ones before. The mesh record
// must be complete and still hold its set-up members, since rest velocities, dihedral edges and
// pin stiffnesses are read here; release_setup_members therefore has to wait. Object indices
// stored in the mesh record index world_data directly, so both must have the same order.
void init_sim_data(const std::vector<WorldData>& world_data, MeshData<std::vector>* mesh_data,
                   SimulationData<std::vector>* sim_data, StencilWork stencil_work) {
    const MeshData<std::vector>& md = *mesh_data;
    SimulationData<std::vector>& sd = *sim_data;
    check_object_order(world_data);
    if (md.num_verts >= max_index) throw_error("The scene has {} vertices; at most 2^31 - 1 are supported", md.num_verts);
    const auto& x = md.sa_rest_x;
    auto object_of = [&](uint32_t mesh_id) -> const WorldData& { return world_data[mesh_id]; };
    auto is_fixed = [&](uint32_t v) { return md.sa_is_fixed[v] != 0; };

    // 1-3. Active element lists.
    using namespace Material;
    // A spring is dropped when both ends are fixed, since neither can respond to its force. One
    // free end is enough to keep it. The face, bending and tetrahedron tests follow the same rule
    // with three or four vertices.
    const std::function<bool(uint32_t)> is_active_stretch_spring = [&](uint32_t e) {
        const WorldData& object = object_of(md.sa_edge_mesh_id[e]);
        const auto* cloth = std::get_if<ClothMaterial>(&object.physics_material);
        const auto* rod = std::get_if<RodMaterial>(&object.physics_material);
        const bool spring = (cloth && cloth->stretch_model == ConstitutiveStretchModelCloth::Spring) ||
                            (rod && rod->model == ConstitutiveModelRod::Spring);
        return spring && !(is_fixed(md.sa_edges[e].x) && is_fixed(md.sa_edges[e].y));
    };
    // Material and pinning are tested apart from the geometry so that the warning further down can
    // count faces that lost their element through degeneracy alone, and not those that never asked
    // for one.
    auto is_fem_face = [&](uint32_t f) {
        const auto* cloth = std::get_if<ClothMaterial>(&object_of(md.sa_face_mesh_id[f]).physics_material);
        const tavra::uint3 t = md.sa_faces[f];
        return cloth && cloth->stretch_model == ConstitutiveStretchModelCloth::FEM_BW98 &&
               !(is_fixed(t.x) && is_fixed(t.y) && is_fixed(t.z));
    };
    // Degenerate triangles have no local frame; they carry no stretch element.
    const std::function<bool(uint32_t)> is_active_stretch_face = [&](uint32_t f) {
        const tavra::uint3 t = md.sa_faces[f];
        return is_fem_face(f) && Constitutions::stretch_face_has_valid_geometry(x[t.x], x[t.y], x[t.z]);
    };
    const std::function<bool(uint32_t)> is_active_bending_edge = [&](uint32_t e) {
        const auto* cloth = std::get_if<ClothMaterial>(&object_of(md.sa_dihedral_edge_mesh_id[e]).physics_material);
        const tavra::uint4 d = md.sa_dihedral_edges[e];
        return cloth && cloth->bending_model != ConstitutiveBendingModelCloth::Empty &&
               !(is_fixed(d.x) && is_fixed(d.y) && is_fixed(d.z) && is_fixed(d.w)) &&
               bending_edge_has_valid_geometry(d, x);
    };
    const std::function<bool(uint32_t)> is_active_stress_tet = [&](uint32_t t) {
        const tavra::uint4 d = md.sa_tets[t];
        return std::holds_alternative<TetMaterial>(object_of(md.sa_tet_mesh_id[t]).physics_material) &&
               !(is_fixed(d.x) && is_fixed(d.y) && is_fixed(d.z) && is_fixed(d.w));
    };
    // Bodies are found by the material variant, while soft vertices are found by the vertex
    // material type. The two must agree for every object, or a vertex would be counted in both DOF
    // ranges or in neither.
    const std::function<bool(uint32_t)> is_affine_body_mesh = [&](uint32_t m) {
        return holds_rigid_material(world_data[m]);
    };
    const std::function<bool(uint32_t)> is_soft_vertex = [&](uint32_t v) {
        return md.sa_vert_material_type[v] != uint32_t(MaterialType::Rigid);
    };

    const std::vector<uint32_t> springs = fn_get_active_indices(is_active_stretch_spring, md.num_edges);
    const std::vector<uint32_t> faces = fn_get_active_indices(is_active_stretch_face, md.num_faces);
    const std::vector<uint32_t> bendings = fn_get_active_indices(is_active_bending_edge, md.num_dihedral_edges);
    // This count covers every dihedral edge of the mesh, including those of objects without a
    // bending model and fully fixed ones, so it need not equal the number of edges missing from
    // the active list.
    const uint32_t invalid_dihedral = CpuParallel::parallel_for_and_reduce_sum(
        0, md.num_dihedral_edges,
        [&](uint32_t e) { return bending_edge_has_valid_geometry(md.sa_dihedral_edges[e], x) ? 0u : 1u; });
    if (invalid_dihedral)
        tavra::log_warning("Skipped {} invalid dihedral edge(s) with repeated vertices or degenerate geometry.",
                           invalid_dihedral);
    const uint32_t degenerate_faces = CpuParallel::parallel_for_and_reduce_sum(
        0, md.num_faces, [&](uint32_t f) { return is_fem_face(f) && !is_active_stretch_face(f) ? 1u : 0u; });
    if (degenerate_faces)
        tavra::log_warning("Skipped {} degenerate stretch face(s) without rest area.", degenerate_faces);
    const std::vector<uint32_t> tets = fn_get_active_indices(is_active_stress_tet, md.num_tets);
    const std::vector<uint32_t> bodies = fn_get_active_indices(is_affine_body_mesh, md.num_meshes);
    const std::vector<uint32_t> soft_verts = fn_get_active_indices(is_soft_vertex, md.num_verts);
    const uint32_t num_verts_soft = uint32_t(soft_verts.size());
    const uint32_t B = uint32_t(bodies.size());

    // 4. Identity of the soft DOFs; the object order was checked above, so a
    // failure here is a broken invariant.
    for (uint32_t i = 0; i < num_verts_soft; ++i)
        if (soft_verts[i] != i)
            tavra::fatal("Soft DOF {} maps to mesh vertex {}, but the DOF layout requires the identity mapping (soft "
                         "mesh vertices must be the first {} global vertices). Materials sorting after Rigid (e.g. "
                         "Rod) cannot be mixed with Rigid bodies in one scene.",
                         i, soft_verts[i], num_verts_soft);
    // Each body takes four float3 DOFs, its translation and the three columns of its matrix. With
    // 100 soft vertices and 2 bodies there are 108 DOFs, and the second body starts at 104. The
    // sum is 64-bit so that the limit test sees the true value.
    const uint64_t dof_count = uint64_t(num_verts_soft) + 4 * uint64_t(B);
    if (dof_count >= max_index) throw_error("The scene has {} DOFs; at most 2^31 - 1 are supported", dof_count);
    const uint32_t V = md.num_verts, D = uint32_t(dof_count);

    // 5.
    tavra::log_info("Initialized energy element counts:");
    tavra::log_info("      num Stretch Spring = {} (<{})", springs.size(), md.num_edges);
    tavra::log_info("      num Stretch Face   = {} (<{})", faces.size(), md.num_faces);
    tavra::log_info("      num Bending Edge   = {} (<{})", bendings.size(), md.num_dihedral_edges);
    tavra::log_info("      num Stress Tet     = {} (<{})", tets.size(), md.num_tets);
    tavra::log_info("      num Affine Body    = {} (<{})", B, md.num_meshes);
    tavra::log_info("      Total DOF   = {}, NumVertSoft = {}, NumAffineBodies = {}", D, num_verts_soft, B);
    tavra::log_info("      Total Verts = {}, NumVertSoft = {}, NumVertRigid    = {}", V, num_verts_soft,
                    V - num_verts_soft);

    // 6. Counts and sizes.
    sd.num_verts = V;
    sd.num_verts_soft = num_verts_soft;
    sd.num_verts_rigid = V - num_verts_soft;
    sd.num_affine_bodies = B;
    sd.num_dof = D;
    sd.sa_num_dof.assign(1, D);
    for (auto* member : {&sd.sa_q_initial, &sd.sa_q_v_initial, &sd.sa_q, &sd.sa_q_v, &sd.sa_q_iter_start,
                         &sd.sa_q_step_start, &sd.sa_q_tilde, &sd.sa_dq, &sd.sa_q_frame, &sd.sa_q_v_frame})
        member->resize(D);
    sd.sa_dof_is_fixed.resize(D);
    sd.sa_dof_property.resize(D);
    sd.sa_vert_property.resize(V);
    for (auto* member : {&sd.sa_vert_template, &sd.sa_x_initial, &sd.sa_v_initial, &sd.sa_x, &sd.sa_dx, &sd.sa_v,
                         &sd.sa_x_step_start, &sd.sa_x_iter_start, &sd.sa_ground_slip, &sd.sa_x_frame,
                         &sd.sa_v_frame})
        member->resize(V);
    sd.sa_vert_to_dof.resize(V);
    // Soft vertices keep the invalid index; the body loop further down overwrites the entries of
    // rigid ones. resize gives this value to newly added entries only, so the record is expected
    // to start empty.
    sd.sa_vert_affine_body_id.resize(V, invalid);

    // 7-8. Initial DOF state. A body's template is centred on its vertex
    // centroid (affine_body_frame.h), so its translation starts at t + A c.
    CpuParallel::parallel_for(0, num_verts_soft, [&](uint32_t v) {
        sd.sa_q_initial[v] = md.sa_rest_x[v];
        sd.sa_q_v_initial[v] = md.sa_rest_v[v];
    });
    sd.sa_affine_body_centroid.resize(B);
    for (uint32_t b = 0; b < B; ++b) {
        const uint32_t m = bodies[b], d = num_verts_soft + 4 * b;
        // The centroid is stored because the template is shifted by it later, and the start
        // translation and that shift must use the same value.
        const float3 c = vertex_centroid(md.sa_scaled_model_x, md.prefix_num_verts[m], md.prefix_num_verts[m + 1]);
        sd.sa_affine_body_centroid[b] = c;
        const tavra::float4x4 model =
            make_model_matrix(md.sa_mesh_translation[m], md.sa_mesh_rotation[m], float3{1.0f, 1.0f, 1.0f});
        for (uint32_t k = 0; k < 3; ++k) sd.sa_q_initial[d + 1 + k] = tavra::make_float3(model[k]);
        // Needs the three columns written just above. With an identity rotation, translation (5,
        // 0, 0) and centroid (1, 0, 0), the body starts at (6, 0, 0); a vertex at the centroid has
        // template position zero and so still lands where the unshifted model put it.
        sd.sa_q_initial[d] = translation_at(tavra::make_float3(model[3]), sd.sa_q_initial[d + 1],
                                            sd.sa_q_initial[d + 2], sd.sa_q_initial[d + 3], c);
        for (uint32_t k = 0; k < 4; ++k) sd.sa_q_v_initial[d + k] = float3{};
    }

    // 9-10. Vertex state and property words.
    CpuParallel::parallel_copy(md.sa_rest_x, sd.sa_x_initial);
    CpuParallel::parallel_copy(md.sa_rest_v, sd.sa_v_initial);
    // This copies the uncentred positions for every vertex. It has to precede the body loop, which
    // overwrites the rigid entries with centred ones.
    CpuParallel::parallel_copy(md.sa_scaled_model_x, sd.sa_vert_template);
    CpuParallel::parallel_set(sd.sa_vert_property, VertexProperty{});
    CpuParallel::parallel_set(sd.sa_dof_property, DofProperty{});
    // The mask keeps the object index clear of bit 31. It loses nothing as long as
    // check_object_order holds the scene to 32768 objects, which makes 32767 the largest index.
    auto mesh_bits = [](uint32_t m) { return (m & 0x7fffu) << 16; };
    CpuParallel::parallel_for(0, num_verts_soft, [&](uint32_t v) {
        const uint32_t fixed = is_fixed(v) ? VertexProperty::flag_is_fixex : 0u;
        sd.sa_vert_property[v].value = mesh_bits(md.sa_vert_mesh_id[v]) | fixed;
        sd.sa_vert_to_dof[v].value = v;
        sd.sa_dof_property[v].value = is_fixed(v) ? DofProperty::flag_is_fixex : 0u;
        sd.sa_dof_is_fixed[v] = is_fixed(v) ? 1u : 0u;
    });
    std::vector<float> body_pin_stiffness(B, 0.0f);
    for (uint32_t b = 0; b < B; ++b) {
        const uint32_t m = bodies[b], d = num_verts_soft + 4 * b;
        const uint32_t s = md.prefix_num_verts[m], e = md.prefix_num_verts[m + 1];
        bool pinned = false;
        // The whole vertex range is scanned before any property is written, because one fixed
        // vertex pins the entire body: its other vertices and all four DOFs receive the flag too.
        // The largest stiffness wins, so pins of 10 and 50 give 50.
        for (uint32_t v = s; v < e; ++v)
            if (is_fixed(v)) {
                pinned = true;
                body_pin_stiffness[b] = std::max(body_pin_stiffness[b], md.sa_fixed_stiffness[v]);
            }
        const uint32_t fixed = pinned ? VertexProperty::flag_is_fixex : 0u;
        const float3 c = sd.sa_affine_body_centroid[b];
        for (uint32_t v = s; v < e; ++v) {
            sd.sa_vert_template[v] = md.sa_scaled_model_x[v] - c;
            sd.sa_vert_property[v].value = VertexProperty::flag_is_rigid_body | mesh_bits(m) | fixed;
            // Every vertex of the body maps to the body's first DOF, with the flag telling it
            // apart from a soft vertex's own DOF. Readers must strip the flag before using the
            // value as an index; the max_index limit keeps that bit free.
            sd.sa_vert_to_dof[v].value = d | VertexToDofMap::flag_is_rigid_body;
            sd.sa_vert_affine_body_id[v] = b;
        }
        for (uint32_t k = 0; k < 4; ++k) {
            // The DOF's place within the body, 0 for the translation and 1 to 3 for the columns,
            // is stored from bit 16 upwards.
            sd.sa_dof_property[d + k].value = DofProperty::flag_is_rigid_body |
                                              (k == 0 ? DofProperty::flag_is_translation_dof : 0u) | (k << 16) |
                                              (pinned ? DofProperty::flag_is_fixex : 0u);
            sd.sa_dof_is_fixed[d + k] = pinned ? 1u : 0u;
        }
    }

    // 11.
    sd.sa_energy.resize(energy_slot_count);

    // 12. Rest data of the soft elements.
    {
        auto& block = sd.stretch_springs;
        // Position i in the block corresponds to mesh edge springs[i]; elements are renumbered
        // without gaps, so block indices and mesh indices must not be mixed. The face, bending and
        // tetrahedron blocks work the same way.
        fill_elements(block, uint32_t(springs.size()), [&](uint32_t i) {
            const uint32_t e = springs[i];
            const tavra::uint2 ends = md.sa_edges[e];
            block.elements[i] = ends;
            block.rest_length[i] = Constitutions::spring_rest_length(x[ends.x], x[ends.y]);
            block.stiffness[i] = spring_stiffness(object_of(md.sa_edge_mesh_id[e]));
        });
    }
    {
        auto& block = sd.stretch_faces;
        fill_elements(block, uint32_t(faces.size()), [&](uint32_t i) {
            const uint32_t f = faces[i];
            const tavra::uint3 t = md.sa_faces[f];
            // std::get throws if the object holds another material. The active-face test admitted
            // cloth only, so a change to that test must be matched here.
            const auto& cloth = std::get<ClothMaterial>(object_of(md.sa_face_mesh_id[f]).physics_material);
            const Constitutions::StretchFaceRest rest = Constitutions::stretch_face_rest(x[t.x], x[t.y], x[t.z]);
            block.elements[i] = t;
            block.rest_area[i] = rest.rest_area;
            block.inv_rest_shape[i] = rest.inv_rest_shape;
            block.lame[i] = Constitutions::lame_parameters(cloth.youngs_modulus, cloth.poisson_ratio, cloth.thickness);
        });
    }
    {
        auto& block = sd.bending_edges;
        // Collects the lowest element with a NaN rest angle while the loop runs in parallel; the
        // fatal error is raised after the loop, when all threads are done, so the reported index
        // is reproducible. It is an index into the active list, not into the mesh's dihedral
        // edges.
        uint32_t nan_element = invalid;
        fill_elements(block, uint32_t(bendings.size()), [&](uint32_t i) {
            const uint32_t e = bendings[i];
            const tavra::uint4 d = md.sa_dihedral_edges[e];
            const auto& cloth = std::get<ClothMaterial>(object_of(md.sa_dihedral_edge_mesh_id[e]).physics_material);
            block.elements[i] = d;
            block.bending_stiffness_area[i] = cloth.area_bending_stiffness;
            const float angle = Constitutions::bending_rest_angle(x[d.x], x[d.y], x[d.z], x[d.w]);
            if (std::isnan(angle)) tavra::compute::atomic_fetch_min(nan_element, i);
            block.rest_angle[i] = angle;
            block.area_weight[i] = Constitutions::bending_area_weight(x[d.x], x[d.y], x[d.z], x[d.w]);
            block.quadratic_form[i] = Constitutions::bending_quadratic_form(x[d.x], x[d.y], x[d.z], x[d.w]);
        });
        if (nan_element != invalid) tavra::fatal("is nan rest angle {}", nan_element);
    }
    {
        auto& block = sd.stress_tets;
        fill_elements(block, uint32_t(tets.size()), [&](uint32_t i) {
            const uint32_t t = tets[i];
            const tavra::uint4 d = md.sa_tets[t];
            const auto& tet = std::get<TetMaterial>(object_of(md.sa_tet_mesh_id[t]).physics_material);
            const Constitutions::StressTetRest rest = Constitutions::stress_tet_rest(x[d.x], x[d.y], x[d.z], x[d.w]);
            block.elements[i] = d;
            block.rest_volume[i] = rest.rest_volume;
            block.inv_rest_shape[i] = rest.inv_rest_shape;
            // The thickness argument is 1 here, because a tetrahedron is measured by its volume,
            // whereas the cloth faces are measured by area and pass their thickness.
            block.lame[i] = Constitutions::lame_parameters(tet.youngs_modulus, tet.poisson_ratio, 1.0);
        });
    }
    {
        auto& block = sd.soft_inertia;
        // Unlike the other soft blocks this one is not filtered: fixed vertices keep their DOF and
        // their inertia element, with the pin stiffness as its scale in place of 1. Element index,
        // vertex index and DOF index coincide.
        fill_elements(block, num_verts_soft, [&](uint32_t v) {
            block.elements[v] = v;
            block.mass[v] = md.sa_vert_mass[v];
            block.inertia_scale[v] = is_fixed(v) ? md.sa_fixed_stiffness[v] : 1.0f;
        });
    }

    // 13. Affine bodies.
    if (B > 0) {
        sd.sa_affine_body_mesh_id.resize(B);
        auto& ortho = sd.affine_orthogonality;
        auto& inertia = sd.affine_inertia;
        Constitutions::resize_elements(ortho, B);
        Constitutions::resize_elements(inertia, B);
        for (uint32_t b = 0; b < B; ++b) {
            const uint32_t m = bodies[b], d = num_verts_soft + 4 * b;
            const WorldData& object = world_data[m];
            const auto& rigid = std::get<RigidMaterial>(object.physics_material);
            sd.sa_affine_body_mesh_id[b] = m;
            // Orthogonality concerns the matrix columns alone, so the translation DOF d is left
            // out; the inertia element below couples all four.
            ortho.elements[b] = tavra::uint3{d + 1, d + 2, d + 3};
            ortho.stiffness[b] = rigid.stiffness;
            ortho.volume[b] = md.sa_mesh_volume[m];
            inertia.elements[b] = tavra::uint4{d, d + 1, d + 2, d + 3};
            // A pinned body is held by its stiffest pin.
            inertia.inertia_scale[b] = sd.sa_dof_is_fixed[d] ? body_pin_stiffness[b] : 1.0f;

            AffineBodyMoments moments;
            // Equal tetrahedron offsets mean the body has no tetrahedra. Such a solid is
            // integrated over its surface triangles; shells and bodies with tetrahedra sum their
            // vertex masses instead. Both ways read the centred template, so the moments refer to
            // the vertex centroid and this stage must follow the centring.
            if (!rigid.is_shell && md.prefix_num_tets[m] == md.prefix_num_tets[m + 1]) {
                moments = accumulate_affine_body_mass(sd.sa_vert_template, md.sa_faces, md.prefix_num_faces[m],
                                                      md.prefix_num_faces[m + 1], rigid.density);
                // An inward-wound closed surface gives the negated moments of
                // the same solid.
                if (moments.mass < 0.0f) {
                    moments.mass = -moments.mass;
                    moments.first = -moments.first;
                    moments.second = -moments.second;
                }
                // A given body mass overrides density * volume, as it does for
                // the mesh record's body mass.
                if (rigid.mass != 0.0f && moments.mass > 0.0f) {
                    // All three moments are scaled alike, which keeps the centre of mass and the
                    // shape of the distribution: a computed mass of 4 and a given mass of 2 halve
                    // each one. A given mass of 0 means none was set, and the test for a positive
                    // computed mass avoids dividing by zero. It relies on the sign having been
                    // corrected first.
                    const float scale = rigid.mass / moments.mass;
                    moments.mass = rigid.mass;
                    moments.first = moments.first * scale;
                    moments.second = moments.second * scale;
                }
            } else {
                moments = accumulate_vertex_moments(sd.sa_vert_template, md.sa_vert_mass, md.prefix_num_verts[m],
                                                    md.prefix_num_verts[m + 1]);
            }
            AffineMassMatrix m12 = make_affine_mass_matrix(moments);
            // The diagonal is clamped before the reduced matrix is derived, so that the full and
            // the reduced form come from the same values.
            for (uint32_t k = 0; k < 12; ++k) clamp_mass_diagonal(m12, k);
            inertia.mass_matrix_full[b] = m12;
            inertia.mass_matrix[b] = reduce_affine_mass_matrix(m12);
            // Limits the log to small scenes. The matrix is indexed by column first, so each line
            // gathers entry r of the four columns to print a row.
            if (B <= 19) {
                tavra::log_info("Affine Body {} Mass Matrix : ", b);
                const tavra::float4x4& m4 = inertia.mass_matrix[b];
                for (int r = 0; r < 4; ++r)
                    tavra::log_info("Affine Body {} Mass Matrix : {}", b,
                                    tavra::float4{m4[0][r], m4[1][r], m4[2][r], m4[3][r]});
            }
        }
    }

    // 14-15. Element sets and Hessian neighbours.
    for_each_block([&](auto& block) { init_constitution_set(block, D, stencil_work); }, sd);
    // Reads the packed element lists of every block, so it must follow the loop that builds them.
    build_hessian_adjacency(sd);

    // 16. Hessian layout.
    build_csr_offsets(sd.hessian_adj_packed, sd.hessian_adj_lists);
    const HessianNnz nnz = aligned_hessian_nnz(sd.hessian_adj_packed.size());
    tavra::log_info("Original Hessian NNZ = {}, Aligned Hessian NNZ = {}", nnz.original, nnz.aligned);
    write_triplet_headers(sd.hessian_adj_packed, D, nnz.aligned, sd.sa_cgA_offdiag_triplet,
                          sd.sa_cgA_offdiag_triplet_info);
    // The layout is checked before the element offsets are derived from it, because those offsets
    // are positions within this same arrangement of neighbours.
    check_triplet_block_layout(sd.sa_cgA_offdiag_triplet_info, sd.hessian_adj_packed, nnz.original);
    for_each_block(
        [&](auto& block) {
            // An element with a single DOF couples no pair and so has no off-diagonal block to
            // locate.
            if constexpr (std::remove_cvref_t<decltype(block)>::stride >= 2)
                build_element_triplet_offsets(block, sd.hessian_adj_lists, sd.hessian_adj_packed);
        },
        sd);

    // 17. Soft inertia has no off-diagonal pair; one entry keeps its device
    // member non-empty.
    sd.soft_inertia.triplet_slots.assign(1, 0);
}

// Swapping with an empty temporary returns the memory at once, whereas clear() would keep the
// capacity. The lists are needed until the element triplet offsets have been built, so this may
// run only after init_sim_data has finished; afterwards the neighbour lists cannot be consulted on
// the host.
void release_setup_lists(SimulationData<std::vector>& sd) {
    std::vector<std::vector<uint32_t>>().swap(sd.hessian_adj_lists);
    std::vector<uint32_t>().swap(sd.hessian_adj_packed);
    std::vector<tavra::uint3>().swap(sd.sa_cgA_offdiag_triplet_info);
    for_each_block([](auto& block) { std::vector<std::vector<uint32_t>>().swap(block.dof_elements); }, sd);
    std::vector<tavra::float4x4>().swap(sd.bending_edges.quadratic_form);
}

void upload_sim_buffers(const tavra::compute::Device& device, tavra::compute::Stream& stream,
                        SimulationData<std::vector>* host, SimulationData<tavra::compute::Buffer>* device_data) {
    // The counts are copied by value into the device record; the arrays follow group by group.
    for_each_count([](const char*, uint32_t h, uint32_t& d) { d = h; }, *host, *device_data);
    mirror_group(device, stream, *host, *device_data, MirrorGroup::main);
    for_each_block(
        [&](const auto& h, auto& d) {
            using Block = std::remove_cvref_t<decltype(h)>;
            // A block without elements gets no device arrays at all, so device code has to check
            // the element count before it touches the block's members.
            if (h.elements.empty()) return;
            mirror_group(device, stream, h, d, MirrorGroup::main);
            // The device step's gather reads the work of every spring, face and
            // bending stencil, whether or not the host record holds its own.
            if constexpr (stencil_work_v<Block> && !Constitutions::is_StressTet_v<Block>) {
                // These buffers are only sized here, with no host values to copy, so their
                // contents must be written before they are read. Where the host arrays exist, the
                // mirroring above has already handled them. Tetrahedra are excluded, and a block
                // without Hessian work gets no Hessian buffer.
                const size_t n = h.elements.size();
                if (h.gradients.empty()) resize_buffer(device, d.gradients, uint32_t(n * Block::work_gradients));
                if (h.hessians.empty() && Block::work_hessians > 0)
                    resize_buffer(device, d.hessians, uint32_t(n * Block::work_hessians));
            }
        },
        *host, *device_data);
    // The copies may still be in flight until this point, so the host vectors must not be freed or
    // resized earlier.
    stream << tavra::compute::synchronize();
}

void resize_pcg_data(const tavra::compute::Device& device, tavra::compute::Stream& stream,
                     MeshData<std::vector>* mesh_data, SimulationData<std::vector>* host,
                     SimulationData<tavra::compute::Buffer>* device_data) {
    (void)mesh_data;
    // Takes every size from num_dof, so init_sim_data must have set it. resize keeps existing
    // values on a repeated call, so the vectors are sized here rather than reset.
    SimulationData<std::vector>& sd = *host;
    const uint32_t n = sd.num_dof;
    // r.r, r.z and the Jacobi-scaled r.r of each block of 256 DOFs.
    const uint32_t blocks = 3 * ((n + 255) >> 8);
    // The block count above rounds up so that a partly filled last block has its own sums: 1000
    // DOFs give (1000 + 255) >> 8 = 4 blocks and 12 entries, while 256 DOFs give exactly 1 block
    // and 3 entries.
    sd.sa_cgX.resize(n);
    sd.sa_cgB.resize(n);
    sd.sa_cgA_diag.resize(n);
    sd.sa_row_spin_lock.resize(n);
    sd.sa_cgMinv.resize(n);
    sd.sa_cgP.resize(n);
    sd.sa_cgAp.resize(n);
    sd.sa_cgR.resize(n);
    sd.sa_cgZ.resize(n);
    sd.sa_block_partial_sums.resize(blocks);
    sd.sa_pcg_scalars.resize(pcg_scalar_count);
    // Mirrors the linear solver group alone, leaving what upload_sim_buffers sent untouched. There
    // is no synchronize in this function, so the caller should wait for the stream before changing
    // these host vectors.
    mirror_group(device, stream, sd, *device_data, MirrorGroup::linear_solver);
}

}  // namespace qlt::Initializer
