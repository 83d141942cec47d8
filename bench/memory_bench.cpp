// Memory of a cloth simulation by record group: the square 1 m cloth of
// tests/SimulationSolver/cloth_scenes.h dropped onto the ground (or draped
// over the box), at default step settings, with and without self-contact and
// untangling. Prints the bytes each group holds on the host and the device
// side, and per vertex, after the set-up and after the frames, beside the
// peak resident size of the process (getrusage) and what the groups leave
// unaccounted. Each configuration runs in a process of its own, so that each
// peak is its own.
//   memory_bench [frames] [sides...]          every configuration, each side
//   memory_bench --one side self untangling frames ground|box
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "Solver/Core/container_bytes.h"
#include "SimulationSolver/cloth_scenes.h"

namespace {

using namespace qlt;

struct Bytes {
    uint64_t host = 0, device = 0;
};

template <typename C>
void add(Bytes& b, const C& container) {
    if constexpr (requires { container.capacity(); })
        b.host += container_bytes(container);
    else
        b.device += container_bytes(container);
}

// Both forms of a record whose field list gives every member.
template <typename HostRecord, typename DeviceRecord>
Bytes record_bytes(const HostRecord& host, const DeviceRecord& device) {
    Bytes b;
    for_each_field([&](const RecordField&, const auto& h, const auto& d) { add(b, h), add(b, d); }, host, device);
    return b;
}

struct Groups {
    Bytes mesh, state, pcg_vectors, element_work, element_data, layout, collision, untangling, lbvh, multigrid,
        staging;
};

Groups measure(const NewtonSolver& solver) {
    const auto& d = solver.solver_data;
    Groups g;
    g.mesh = record_bytes(d.host_mesh_data, d.mesh_data);
    const auto& hm = d.host_mesh_data;
    for (const auto* v : {&hm.prefix_num_verts, &hm.prefix_num_faces, &hm.prefix_num_edges,
                          &hm.prefix_num_dihedral_edges, &hm.prefix_num_tets, &hm.sorted_to_registration,
                          &hm.registration_to_sorted, &hm.vert_component_id, &hm.fixed_verts})
        add(g.mesh, *v);
    for (const auto* v : {&hm.vert_adj_verts, &hm.vert_adj_faces, &hm.vert_adj_edges, &hm.vert_adj_dihedral_edges,
                          &hm.vert_adj_tets, &hm.edge_adj_faces, &hm.edge_adj_edges, &hm.face_adj_faces,
                          &hm.fixed_verts_per_mesh})
        add(g.mesh, *v);

    // Simulation fields: the triplet layout, the linear solver's vectors, the
    // rest; host-only members are read by name.
    const auto& hs = d.host_sim_data;
    for_each_field(
        [&](const RecordField& f, const auto& h, const auto& dv) {
            const std::string_view name = f.name;
            Bytes& to = name.starts_with("sa_cgA_offdiag_triplet") || name == "hessian_adj_packed" ? g.layout
                        : f.group == MirrorGroup::linear_solver                                    ? g.pcg_vectors
                                                                                                   : g.state;
            add(to, h), add(to, dv);
        },
        hs, d.sim_data);
    for (const auto* v : {&hs.sa_q_frame, &hs.sa_q_v_frame, &hs.sa_x_frame, &hs.sa_v_frame,
                          &hs.sa_affine_body_centroid})
        add(g.state, *v);
    add(g.pcg_vectors, hs.sa_row_spin_lock);
    add(g.layout, hs.hessian_adj_lists);
    for_each_block(
        [&](const auto& h, const auto& dv) {
            for_each_field(
                [&](const RecordField& f, const auto& hf, const auto& df) {
                    const std::string_view name = f.name;
                    Bytes& to = name == "gradients" || name == "hessians"                ? g.element_work
                                : name == "triplet_slots" || name == "dof_elements_packed" ? g.layout
                                                                                          : g.element_data;
                    add(to, hf), add(to, df);
                },
                h, dv);
            add(g.layout, h.dof_elements);
        },
        hs, d.sim_data);
    add(g.element_data, hs.affine_inertia.mass_matrix_full);

    for_each_member([&](const RecordField&, const auto& h, const auto& dv) { add(g.collision, h), add(g.collision, dv); },
                    d.host_collision_data, d.collision_data);
    g.collision.host += solver.solver_helper.narrow_phase_detector.scratch_bytes();

    g.untangling = record_bytes(d.host_untangling_data, d.untangling_data);
    const auto& hu = d.host_untangling_data;
    add(g.untangling, hu.ef_pair_adj_pairs_ext), add(g.untangling, hu.ef_pair_adj_side_flip);
    add(g.untangling, hu.intersection_contours), add(g.untangling, hu.region_seed_sets);
    add(g.untangling, hu.region_vertex_sets), add(g.untangling, hu.loop_vertex_pairs);
    add(g.untangling, hu.split_vertex_positions), add(g.untangling, hu.split_edges);
    add(g.untangling, hu.ef_pair_split_edge), add(g.untangling, hu.target_point_template_pairs);
    add(g.untangling, hu.target_point_template_pairs_indices), add(g.untangling, hu.vertex_locks);
    for_each_field([&](const char*, const auto& buffer) { add(g.untangling, buffer); },
                   solver.solver_helper.intersection_resolver.device_prp_buffers);

    for (const auto* tree : {&d.lbvh_data_face, &d.lbvh_data_edge}) {
        add(g.lbvh, tree->sa_leaf_center), add(g.lbvh, tree->sa_block_aabb), add(g.lbvh, tree->sa_morton);
        add(g.lbvh, tree->sa_morton_sorted), add(g.lbvh, tree->sa_sorted_leaf_index), add(g.lbvh, tree->sa_parent);
        add(g.lbvh, tree->sa_children), add(g.lbvh, tree->sa_node_primitive), add(g.lbvh, tree->sa_node_aabb);
        add(g.lbvh, tree->host_morton), add(g.lbvh, tree->host_sorted_leaf_index);
    }
    g.lbvh.host += solver.solver_helper.lbvh_face.sort_scratch_bytes() +
                   solver.solver_helper.lbvh_edge.sort_scratch_bytes();

    const auto& pcg = solver.solver_helper.pcg_solver;
    const auto m = pcg.multilevel.memory_bytes();
    g.multigrid = {m.host, m.device};
    g.staging.host = pcg.staging_bytes();
    return g;
}

long peak_rss_kb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

void print_groups(const char* when, const Groups& g, uint32_t verts, long peak_kb, long start_kb) {
    struct Row {
        const char* name;
        const Bytes& b;
    };
    const Row rows[] = {{"mesh", g.mesh},
                        {"simulation state", g.state},
                        {"linear solver vectors", g.pcg_vectors},
                        {"element gradients and Hessians", g.element_work},
                        {"element data", g.element_data},
                        {"triplet / Hessian layout", g.layout},
                        {"collision", g.collision},
                        {"untangling, PRP, intersections", g.untangling},
                        {"LBVH", g.lbvh},
                        {"multigrid levels", g.multigrid},
                        {"device solve staging", g.staging}};
    std::printf("  %s:\n  %-32s %10s %10s %10s\n", when, "group", "host MB", "device MB", "B/vertex");
    uint64_t total = 0, host = 0;
    for (const Row& r : rows) {
        const uint64_t sum = r.b.host + r.b.device;
        total += sum;
        host += r.b.host;
        std::printf("  %-32s %10.1f %10.1f %10.0f\n", r.name, r.b.host / 1e6, r.b.device / 1e6, double(sum) / verts);
    }
    const double grown = (peak_kb - start_kb) * 1024.0;
    std::printf("  %-32s %10.1f %10.1f %10.0f\n", "all groups", host / 1e6, (total - host) / 1e6, double(total) / verts);
    std::printf("  peak RSS %.1f MB (%.0f B/vertex), %.1f MB above the start (%.0f B/vertex, %.0f of them in no group)\n",
                peak_kb * 1024.0 / 1e6, peak_kb * 1024.0 / verts, grown / 1e6, grown / verts,
                (grown - double(total)) / verts);
}

int run_one(uint32_t side, bool self_contact, bool untangling, uint32_t frames, bool box) {
    const long start_kb = peak_rss_kb();
    NewtonSolver solver;
    solver.scene_params->use_self_collision = self_contact;
    solver.scene_params->use_untangling = untangling;
    step_scenes::init_quiet_newton_solver(solver, box ? cloth_scenes::drape_over_box(side)
                                                      : cloth_scenes::drop_onto_ground(side));
    solver.scene_params->print_pcg_info = false;
    solver.scene_params->print_collision_info = false;
    const uint32_t verts = solver.solver_data.host_sim_data.num_verts;
    std::printf("%u vertices %s, self-contact %s, untangling %s\n", verts, box ? "over the box" : "on the ground",
                self_contact ? "on" : "off", untangling ? "on" : "off");
    print_groups("after the set-up", measure(solver), verts, peak_rss_kb(), start_kb);
    for (uint32_t f = 0; f < frames; ++f) solver.physics_step_GPU();
    const std::string when = "after " + std::to_string(frames) + " frames";
    print_groups(when.c_str(), measure(solver), verts, peak_rss_kb(), start_kb);
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 7 && std::strcmp(argv[1], "--one") == 0)
        return run_one(uint32_t(std::atoi(argv[2])), std::atoi(argv[3]) != 0, std::atoi(argv[4]) != 0,
                       uint32_t(std::atoi(argv[5])), std::strcmp(argv[6], "box") == 0);
    const uint32_t frames = argc > 1 ? uint32_t(std::atoi(argv[1])) : 20;
    std::vector<uint32_t> sides;
    for (int i = 2; i < argc; ++i) sides.push_back(uint32_t(std::atoi(argv[i])));
    if (sides.empty()) sides = {100, 200};
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) return 1;
    self[n] = '\0';
    for (const uint32_t side : sides)
        for (const char* scene : {"ground", "box"})
            for (const int self_contact : {0, 1})
                for (const int untangling : {0, 1}) {
                    if (untangling && !self_contact) continue;  // untangling needs self-contact
                    const std::string command = std::string(self) + " --one " + std::to_string(side) + " " +
                                                std::to_string(self_contact) + " " + std::to_string(untangling) +
                                                " " + std::to_string(frames) + " " + scene;
                    std::fflush(stdout);
                    if (std::system(command.c_str()) != 0) return 1;
                }
    return 0;
}
