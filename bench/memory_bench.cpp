// Memory of a cloth simulation by record group: the square 1 m cloth of
// tests/SimulationSolver/cloth_scenes.h dropped onto the ground (or draped
// over the box), at default step settings, with and without self-contact and
// untangling. Prints the bytes each group holds on the host and the device
// side, and per vertex, after the set-up and after the frames, beside the
// peak resident size of the process (getrusage) and what the groups leave
// unaccounted. Each configuration runs in a process of its own, so that each
// peak is its own.
//   memory_bench [frames] [sides...]          every configuration, each side
//   memory_bench --one side self untangling frames ground|box [members]
// "members" lists, under each group, the members that hold at least 1 % of
// all the groups' bytes.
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

// One member's bytes on each side, under its group.
struct Entry {
    // Points at one of the literals in group_names, so nothing owns or frees it. print_groups
    // matches it by text, through string_view, not by address.
    const char* group;
    std::string member;
    // A side the member does not have stays 0, so totals can add both fields without asking which
    // kind of container it was.
    uint64_t host = 0, device = 0;
};

// Books a single container on the side its type suggests: one with a capacity() member, such as
// std::vector, counts as host memory, one without it as device memory. The choice falls at compile
// time, so callers can pass either kind and a record may mix them.
template <typename C>
void add(std::vector<Entry>& to, const char* group, std::string_view member, const C& container) {
    Entry e{group, std::string(member)};
    if constexpr (requires { container.capacity(); })
        e.host = container_bytes(container);
    else
        e.device = container_bytes(container);
    to.push_back(std::move(e));
}

// Indexed by the values of Group below, so both lists must keep the same order and length; a name
// inserted in one alone would shift the labels after it. The order here is also the order of the
// printed rows.
constexpr const char* group_names[] = {"mesh",
                                       "simulation state",
                                       "linear solver vectors",
                                       "element gradients and Hessians",
                                       "element data",
                                       "triplet / Hessian layout",
                                       "collision",
                                       "untangling, PRP, intersections",
                                       "LBVH",
                                       "multigrid levels",
                                       "device solve staging"};
// Unscoped, so that an enumerator converts to an index by itself: mesh is 0 and picks "mesh",
// staging is 10 and picks the last name.
enum Group : uint32_t { mesh, state, pcg_vectors, element_work, element_data, layout, collision, untangling, lbvh,
                        multigrid, staging };

// Builds a flat list with one entry per measured member or work area and leaves the summing to
// print_groups. Fields that exist on both sides come from the field visitors, the others are named
// by hand. A container reached by neither way is missing from the groups and can show up only in
// the "in no group" figure.
std::vector<Entry> measure(const NewtonSolver& solver) {
    const auto& d = solver.solver_data;
    std::vector<Entry> out;
    // Puts the host and device copies of one field into a single entry, where add would make an
    // entry for one side only.
    const auto both = [&](Group g, std::string_view name, const auto& h, const auto& dv) {
        out.push_back({group_names[g], std::string(name), container_bytes(h), container_bytes(dv)});
    };
    for_each_field([&](const RecordField& f, const auto& h, const auto& dv) { both(Group::mesh, f.name, h, dv); },
                   d.host_mesh_data, d.mesh_data);
    const auto& hm = d.host_mesh_data;
// The label is the member's own name turned into a string, so a renamed member cannot keep an old
// label. It expands to a plain call expression, which is why two uses can be joined by a comma.
#define QLT_MEMORY_HOST(g, record, name) add(out, group_names[g], #name, record.name)
    QLT_MEMORY_HOST(mesh, hm, prefix_num_verts), QLT_MEMORY_HOST(mesh, hm, prefix_num_faces);
    QLT_MEMORY_HOST(mesh, hm, prefix_num_edges), QLT_MEMORY_HOST(mesh, hm, prefix_num_dihedral_edges);
    QLT_MEMORY_HOST(mesh, hm, prefix_num_tets), QLT_MEMORY_HOST(mesh, hm, sorted_to_registration);
    QLT_MEMORY_HOST(mesh, hm, registration_to_sorted), QLT_MEMORY_HOST(mesh, hm, vert_component_id);
    QLT_MEMORY_HOST(mesh, hm, fixed_verts), QLT_MEMORY_HOST(mesh, hm, vert_adj_verts);
    QLT_MEMORY_HOST(mesh, hm, vert_adj_faces), QLT_MEMORY_HOST(mesh, hm, vert_adj_edges);
    QLT_MEMORY_HOST(mesh, hm, edge_adj_faces), QLT_MEMORY_HOST(mesh, hm, edge_adj_edges);
    QLT_MEMORY_HOST(mesh, hm, fixed_verts_per_mesh), QLT_MEMORY_HOST(mesh, hm, sa_dihedral_edges);

    // Simulation fields: the triplet layout, the linear solver's vectors, the
    // rest; host-only members are read by name.
    const auto& hs = d.host_sim_data;
    // The name test comes before the group test: a field starting with sa_cgA_offdiag_triplet is
    // booked under the layout even if its mirror group is the linear solver. What matches neither
    // test falls to the simulation state.
    for_each_field(
        [&](const RecordField& f, const auto& h, const auto& dv) {
            const std::string_view name = f.name;
            both(name.starts_with("sa_cgA_offdiag_triplet") ? Group::layout
                 : f.group == MirrorGroup::linear_solver      ? Group::pcg_vectors
                                                              : Group::state,
                 name, h, dv);
        },
        hs, d.sim_data);
    QLT_MEMORY_HOST(state, hs, sa_q_frame), QLT_MEMORY_HOST(state, hs, sa_q_v_frame);
    QLT_MEMORY_HOST(state, hs, sa_x_frame), QLT_MEMORY_HOST(state, hs, sa_v_frame);
    QLT_MEMORY_HOST(state, hs, sa_affine_body_centroid), QLT_MEMORY_HOST(pcg_vectors, hs, sa_row_spin_lock);
    QLT_MEMORY_HOST(state, hs, sa_q_v_initial), QLT_MEMORY_HOST(state, hs, sa_x_initial);
    QLT_MEMORY_HOST(state, hs, sa_v_initial);
    QLT_MEMORY_HOST(layout, hs, hessian_adj_lists), QLT_MEMORY_HOST(layout, hs, hessian_adj_packed);
    QLT_MEMORY_HOST(layout, hs, sa_cgA_offdiag_triplet_info);
    // Two nested walks: the outer one visits the matching host and device element blocks, the
    // inner one the fields of each block.
    for_each_block(
        [&](const auto& h, const auto& dv) {
            // The name belongs to the block's type. decltype(h) is a const reference here, so both
            // qualifiers must be stripped before ::name can be looked up.
            const std::string block = std::remove_cvref_t<decltype(h)>::name;
            for_each_field(
                [&](const RecordField& f, const auto& hf, const auto& df) {
                    const std::string_view name = f.name;
                    // Blocks share field names, so the label carries the block's name in front: a
                    // block "x" gives "x gradients". The group depends on the field name alone,
                    // which gathers the gradients and Hessians of the different blocks in one row.
                    both(name == "gradients" || name == "hessians"                  ? Group::element_work
                         : name == "triplet_slots" || name == "dof_elements_packed" ? Group::layout
                                                                                    : Group::element_data,
                         block + " " + f.name, hf, df);
                },
                h, dv);
            add(out, group_names[layout], block + " dof_elements", h.dof_elements);
        },
        hs, d.sim_data);
    // These two go by the bare member name, without the block prefix used in the walk above.
    QLT_MEMORY_HOST(element_data, hs.affine_inertia, mass_matrix_full);
    QLT_MEMORY_HOST(element_data, hs.bending_edges, quadratic_form);

    for_each_member([&](const RecordField& f, const auto& h, const auto& dv) { both(Group::collision, f.name, h, dv); },
                    d.host_collision_data, d.collision_data);
    // The detector reports its work arrays as one byte count, which is booked wholly on the host
    // side.
    out.push_back({group_names[collision], "detector work arrays",
                   solver.solver_helper.narrow_phase_detector.scratch_bytes(), 0});

    for_each_field([&](const RecordField& f, const auto& h, const auto& dv) { both(Group::untangling, f.name, h, dv); },
                   d.host_untangling_data, d.untangling_data);
    const auto& hu = d.host_untangling_data;
    QLT_MEMORY_HOST(untangling, hu, ef_pair_adj_pairs_ext), QLT_MEMORY_HOST(untangling, hu, ef_pair_adj_side_flip);
    QLT_MEMORY_HOST(untangling, hu, intersection_contours), QLT_MEMORY_HOST(untangling, hu, region_seed_sets);
    QLT_MEMORY_HOST(untangling, hu, region_vertex_sets), QLT_MEMORY_HOST(untangling, hu, loop_vertex_pairs);
    QLT_MEMORY_HOST(untangling, hu, split_vertex_positions), QLT_MEMORY_HOST(untangling, hu, split_edges);
    QLT_MEMORY_HOST(untangling, hu, ef_pair_split_edge), QLT_MEMORY_HOST(untangling, hu, target_point_template_pairs);
    QLT_MEMORY_HOST(untangling, hu, target_point_template_pairs_indices), QLT_MEMORY_HOST(untangling, hu, vertex_locks);
    // This visitor hands over one buffer at a time instead of a host and device pair, so add
    // decides the side.
    for_each_field([&](const char* name, const auto& buffer) { add(out, group_names[untangling], name, buffer); },
                   solver.solver_helper.intersection_resolver.device_prp_buffers);

    // Face and edge tree go through the same list, so each label occurs twice in the group. The
    // group's row sums both, while the 1 % test for members looks at each tree's array separately.
    for (const auto* tree : {&d.lbvh_data_face, &d.lbvh_data_edge}) {
        const auto& t = *tree;
        QLT_MEMORY_HOST(lbvh, t, sa_leaf_center), QLT_MEMORY_HOST(lbvh, t, sa_block_aabb);
        QLT_MEMORY_HOST(lbvh, t, sa_morton), QLT_MEMORY_HOST(lbvh, t, sa_morton_sorted);
        QLT_MEMORY_HOST(lbvh, t, sa_sorted_leaf_index), QLT_MEMORY_HOST(lbvh, t, sa_parent);
        QLT_MEMORY_HOST(lbvh, t, sa_children), QLT_MEMORY_HOST(lbvh, t, sa_node_primitive);
        QLT_MEMORY_HOST(lbvh, t, sa_node_aabb), QLT_MEMORY_HOST(lbvh, t, host_morton);
        QLT_MEMORY_HOST(lbvh, t, host_sorted_leaf_index);
    }
#undef QLT_MEMORY_HOST
    // The scratch memory of both sorters is merged into one entry.
    out.push_back({group_names[lbvh], "sort work arrays",
                   solver.solver_helper.lbvh_face.sort_scratch_bytes() +
                       solver.solver_helper.lbvh_edge.sort_scratch_bytes(),
                   0});

    const auto& pcg = solver.solver_helper.pcg_solver;
    // One call returns the bytes of both sides, so the levels appear as a single entry without a
    // breakdown.
    const auto m = pcg.multilevel.memory_bytes();
    out.push_back({group_names[multigrid], "levels", m.host, m.device});
    out.push_back({group_names[staging], "staged inputs", pcg.staging_bytes(), 0});
    return out;
}

// ru_maxrss is in kilobytes on Linux and is a high-water mark: it does not fall when memory is
// freed. A later reading therefore includes every earlier peak of the process.
long peak_rss_kb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Sums everything first, because the threshold for members needs the grand total before the first
// group is printed. Then it scans the entries once per group name. An entry whose group matches no
// name would count in the totals but appear in no row. verts is a divisor and must not be zero.
void print_groups(const char* when, const std::vector<Entry>& entries, uint32_t verts, long peak_kb, long start_kb,
                  bool members) {
    std::printf("  %s:\n  %-40s %10s %10s %10s\n", when, "group", "host MB", "device MB", "B/vertex");
    uint64_t host = 0, device = 0;
    for (const Entry& e : entries) host += e.host, device += e.device;
    for (const char* group : group_names) {
        uint64_t h = 0, dv = 0;
        for (const Entry& e : entries)
            if (std::string_view(e.group) == group) h += e.host, dv += e.device;
        // MB means 10^6 bytes here. With 40,000,000 bytes in a group and 10,000 vertices the row
        // shows 40.0 MB split over the two sides, and 4000 B/vertex.
        std::printf("  %-40s %10.1f %10.1f %10.0f\n", group, h / 1e6, dv / 1e6, double(h + dv) / verts);
        // The test below multiplies by 100 instead of dividing, which keeps it exact in integers:
        // with 500 MB in total, an entry is listed from 5 MB on.
        if (!members) continue;
        // The members holding at least 1 % of all the groups' bytes.
        for (const Entry& e : entries)
            if (std::string_view(e.group) == group && 100 * (e.host + e.device) >= host + device)
                std::printf("    %-38s %10.1f %10.1f %10.0f\n", e.member.c_str(), e.host / 1e6, e.device / 1e6,
                            double(e.host + e.device) / verts);
    }
    const uint64_t total = host + device;
    // Kilobytes to bytes, in floating point: a peak of 300,000 over a start of 100,000 gives 204.8
    // MB. The remainder printed below can be negative, since resident size counts only pages that
    // were touched, and a signed result shows that instead of wrapping round.
    const double grown = (peak_kb - start_kb) * 1024.0;
    std::printf("  %-40s %10.1f %10.1f %10.0f\n", "all groups", host / 1e6, device / 1e6, double(total) / verts);
    std::printf("  peak RSS %.1f MB (%.0f B/vertex), %.1f MB above the start (%.0f B/vertex, %.0f of them in no group)\n",
                peak_kb * 1024.0 / 1e6, peak_kb * 1024.0 / verts, grown / 1e6, grown / verts,
                (grown - double(total)) / verts);
}

// Measures one configuration in the current process: baseline, set-up, first table, frames, second
// table. It should run once per process, as a second run would inherit the peak of the first.
int run_one(uint32_t side, bool self_contact, bool untangling, uint32_t frames, bool box, bool members) {
    // Read before the solver exists, so that its construction counts as growth; the program's own
    // start-up footprint stays out.
    const long start_kb = peak_rss_kb();
    NewtonSolver solver;
    // Both switches are set ahead of the set-up, so that whatever it sizes by them matches the
    // configuration in the heading.
    solver.scene_params->use_self_collision = self_contact;
    solver.scene_params->use_untangling = untangling;
    step_scenes::init_quiet_newton_solver(solver, box ? cloth_scenes::drape_over_box(side)
                                                      : cloth_scenes::drop_onto_ground(side));
    solver.scene_params->print_pcg_info = false;
    solver.scene_params->print_collision_info = false;
    // Read after the set-up, which fills the solver from the scene.
    const uint32_t verts = solver.solver_data.host_sim_data.num_verts;
    std::printf("%u vertices %s, self-contact %s, untangling %s\n", verts, box ? "over the box" : "on the ground",
                self_contact ? "on" : "off", untangling ? "on" : "off");
    // The peak covers the set-up's temporary memory too, whereas the groups show only what is held
    // now.
    print_groups("after the set-up", measure(solver), verts, peak_rss_kb(), start_kb, members);
    // With 0 frames the loop is skipped and the second table repeats the state after the set-up.
    for (uint32_t f = 0; f < frames; ++f) solver.physics_step_GPU();
    const std::string when = "after " + std::to_string(frames) + " frames";
    print_groups(when.c_str(), measure(solver), verts, peak_rss_kb(), start_kb, members);
    std::fflush(stdout);
    return 0;
}

}  // namespace

// Plays two roles: with --one it measures a single configuration, otherwise it starts itself again
// once per configuration and waits for each.
int main(int argc, char** argv) {
    // The program name, the flag and five values make 7 arguments; "members" is an optional
    // eighth. Any scene word other than "box" selects the ground.
    if (argc >= 7 && std::strcmp(argv[1], "--one") == 0)
        return run_one(uint32_t(std::atoi(argv[2])), std::atoi(argv[3]) != 0, std::atoi(argv[4]) != 0,
                       uint32_t(std::atoi(argv[5])), std::strcmp(argv[6], "box") == 0,
                       argc > 7 && std::strcmp(argv[7], "members") == 0);
    // Sides begin at the second argument, so choosing them requires giving the frames first: "10
    // 50 100" means 10 frames at sides 50 and 100.
    const uint32_t frames = argc > 1 ? uint32_t(std::atoi(argv[1])) : 20;
    std::vector<uint32_t> sides;
    for (int i = 2; i < argc; ++i) sides.push_back(uint32_t(std::atoi(argv[i])));
    if (sides.empty()) sides = {100, 200};
    char self[4096];
    // The link names the running executable whatever the working directory or argv[0]. readlink
    // does not terminate the string, so one byte is held back for the zero written below.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) return 1;
    self[n] = '\0';
    // Three of the four switch pairs survive the test inside, so the two default sides and two
    // scenes give 2 * 2 * 3 = 12 runs.
    for (const uint32_t side : sides)
        for (const char* scene : {"ground", "box"})
            for (const int self_contact : {0, 1})
                for (const int untangling : {0, 1}) {
                    if (untangling && !self_contact) continue;  // untangling needs self-contact
                    // The order of the words must match the argv positions read in the --one
                    // branch, for example "--one 100 1 0 20 ground".
                    const std::string command = std::string(self) + " --one " + std::to_string(side) + " " +
                                                std::to_string(self_contact) + " " + std::to_string(untangling) +
                                                " " + std::to_string(frames) + " " + scene;
                    std::fflush(stdout);
                    // system waits for the child, so runs do not overlap. The first one that fails
                    // ends the whole sweep with status 1.
                    if (std::system(command.c_str()) != 0) return 1;
                }
    return 0;
}
