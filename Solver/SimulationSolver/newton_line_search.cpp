// Line search of one Newton iteration and the moves along the direction.
// The step is bounded by the CCD time of impact; with energy backtracking the
// trial energies are compared in double with a relative tolerance, and the
// state whose energy was accepted is exactly the state applied. A search
// that finds no decrease never aborts the frame and never raises the energy:
// it stays at the iteration's start, ends the Newton loop and says so once.
#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Solver/CollisionDetector/narrow_phase/touching_pair.h"
#include "Solver/Utils/buffer_transfer.h"
#include "Solver/SimulationSolver/newton_solver.h"

namespace qlt {

using tavra::float3;

namespace {

// Relative slack of the energy comparison: the device energies are float
// sums whose last bits vary between runs.
constexpr double energy_relative_tolerance = 1e-6;
constexpr float smallest_step = 1e-4f;
constexpr float small_step_factor = 0.01f;
constexpr float dirichlet_tolerance = 0.001f;
constexpr float array_step_tolerance = 1e-6f;

template <typename Map, typename V>
void set_stat(Map& map, std::string_view key, V value) {
    auto it = map.find(key);
    if (it == map.end())
        map.emplace(std::string{key}, value);
    else
        it->second = value;
}

std::string ccd_suffix(float toi, const char* prefix) {
    return toi == 1.0f ? std::string{} : fmt::format("{}{:.6f}", prefix, toi);
}

bool check_alpha(float alpha) { return alpha >= 0.0f && alpha <= 1.0f; }

// A CCD bound of 0 from a pair that starts touching would end every
// iteration of every frame where it began: the scene froze without a word.
// Such a pair is named instead (the step is undone, as the frame state is
// written only at its end). Once an untangling scene is under way, a surface
// that the intersection removal moves through another can come to rest on it
// for an iteration: that iteration takes no step, with a warning, and the
// removal goes on.
void refuse_a_touching_pair(NewtonSolver& solver, tavra::compute::Stream& stream) {
    const CollisionData<tavra::compute::Buffer>& dev = *solver.data.collision_data;
    const CollisionData<std::vector>& counts = *solver.data.host_collision_data;
    const SimulationData<std::vector>& sim = *solver.data.host_sim_data;
    const MeshData<std::vector>& mesh = *solver.data.host_mesh_data;
    std::vector<uint32_t> vf(dev.broad_phase_list_vf.size()), ee(dev.broad_phase_list_ee.size());
    std::vector<float3> end(sim.num_verts);
    buffer_download<uint32_t>(stream, dev.broad_phase_list_vf, vf);
    buffer_download<uint32_t>(stream, dev.broad_phase_list_ee, ee);
    buffer_download<float3>(stream, solver.data.sim_data->sa_x, end);
    stream.synchronize();
    const uint32_t count_vf = std::min<uint32_t>(counts.broad_phase_collision_count.at(2), uint32_t(vf.size() / 2));
    const uint32_t count_ee = std::min<uint32_t>(counts.broad_phase_collision_count.at(3), uint32_t(ee.size() / 2));
    const auto pair = contact::find_touching_pair(vf, count_vf, ee, count_ee, sim.sa_x_iter_start, end, mesh.sa_faces,
                                                  mesh.sa_edges, sim.sa_vert_property, sim.sa_vert_contact_offset);
    if (!pair) return;
    const uint32_t va = pair->edge_edge ? mesh.sa_edges[pair->a].x : pair->a;
    const uint32_t vb = pair->edge_edge ? mesh.sa_edges[pair->b].x : mesh.sa_faces[pair->b].x;
    const uint32_t ma = mesh.sa_vert_mesh_id[va], mb = mesh.sa_vert_mesh_id[vb];
    const auto& prefix_a = pair->edge_edge ? mesh.prefix_num_edges : mesh.prefix_num_verts;
    const auto& prefix_b = pair->edge_edge ? mesh.prefix_num_edges : mesh.prefix_num_faces;
    const std::string what =
        fmt::format("{} {} of '{}' {} {} {} of '{}'", pair->edge_edge ? "edge" : "vertex", pair->a - prefix_a[ma],
                    solver.world_data[ma].model_name, pair->edge_edge ? "meets" : "lies on",
                    pair->edge_edge ? "edge" : "face", pair->b - prefix_b[mb], solver.world_data[mb].model_name);
    const std::string who = ma == mb ? fmt::format("Object '{}' touches itself", solver.world_data[ma].model_name)
                                     : fmt::format("Objects '{}' and '{}' touch", solver.world_data[ma].model_name,
                                                   solver.world_data[mb].model_name);
    const SceneParams& p = *solver.scene_params;
    if (p.use_untangling && p.current_frame > 0) {
        tavra::log_warning("{} at zero distance ({}): the iteration takes no step", who, what);
        return;
    }
    throw_error("{} at zero distance ({}): a contact without distance has no direction to push along, so the "
                "step cannot move them. Separate them before stepping.",
                who, what);
}

}  // namespace

float host_dq_inf_norm(const std::vector<float3>& v) {
    const uint32_t n = parallel_detail::checked_loop_size(v.size(), "host_dq_inf_norm");
    const float3* p = v.data();
    return CpuParallel::parallel_for_and_reduce(
        0, n, [p](uint32_t i) { return std::sqrt(p[i].x * p[i].x + p[i].y * p[i].y + p[i].z * p[i].z); },
        [](float a, float b) { return a > b ? a : b; }, -1e9f);
}

// ---------------------------------------------------------------- moves

void NewtonSolver::device_interpulate_dx_dq_from_scalar(Stream& stream, float alpha) {
    if (!check_alpha(alpha)) fatal("Alpha is not safe : {}", alpha);
    SimulationData<Buffer>& sim = *data.sim_data;
    const SimulationData<std::vector>& host = *data.host_sim_data;
    stream << fn_step_from_scalar(sim.sa_q, sim.sa_q_iter_start, sim.sa_dq, alpha).dispatch(host.num_dof)
           << fn_step_from_scalar(sim.sa_x, sim.sa_x_iter_start, sim.sa_dx, alpha).dispatch(host.num_verts);
}

void NewtonSolver::host_interpulate_dx_dq_from_scalar(float alpha) {
    if (!check_alpha(alpha)) fatal("Alpha is not safe : {}", alpha);
    SimulationData<std::vector>& sim = *data.host_sim_data;
    const auto move = [alpha](std::vector<float3>& out, const std::vector<float3>& base, const std::vector<float3>& dir,
                              uint32_t n) {
        float3* o = out.data();
        const float3 *b = base.data(), *d = dir.data();
        CpuParallel::parallel_for(0, n, [=](uint32_t i) { o[i] = b[i] + alpha * d[i]; });
    };
    move(sim.sa_q, sim.sa_q_iter_start, sim.sa_dq, sim.num_dof);
    move(sim.sa_x, sim.sa_x_iter_start, sim.sa_dx, sim.num_verts);
}

void NewtonSolver::device_interpulate_dx_dq_from_array(Stream& stream, const Buffer<float>& alpha) {
    if (!alpha.valid()) fatal("Alpha buffer is not safe");
    SimulationData<Buffer>& sim = *data.sim_data;
    const SimulationData<std::vector>& host = *data.host_sim_data;
    stream << fn_step_vertex_from_array(sim.sa_x, sim.sa_x_iter_start, sim.sa_dx, alpha, sim.sa_vert_to_dof)
                  .dispatch(host.num_verts)
           << fn_step_dof_from_array(sim.sa_q, sim.sa_q_iter_start, sim.sa_dq, alpha, sim.sa_dof_property)
                  .dispatch(host.num_dof);
}

void NewtonSolver::host_interpulate_dx_dq_from_array(const std::vector<float>& alpha) {
    SimulationData<std::vector>& sim = *data.host_sim_data;
    const float* a = alpha.data();
    {
        float3* o = sim.sa_q.data();
        const float3 *b = sim.sa_q_iter_start.data(), *d = sim.sa_dq.data();
        const DofProperty* prop = sim.sa_dof_property.data();
        CpuParallel::parallel_for(0, sim.num_dof, [=](uint32_t i) {
            o[i] = b[i] + a[i - (prop[i].body_position() & 15u)] * d[i];
        });
    }
    {
        float3* o = sim.sa_x.data();
        const float3 *b = sim.sa_x_iter_start.data(), *d = sim.sa_dx.data();
        const VertexToDofMap* map = sim.sa_vert_to_dof.data();
        CpuParallel::parallel_for(0, sim.num_verts, [=](uint32_t i) { o[i] = b[i] + a[map[i].dof_index()] * d[i]; });
    }
}

void NewtonSolver::device_apply_step(Stream& stream, float alpha, bool use_array) {
    if (use_array)
        device_interpulate_dx_dq_from_array(stream, data.collision_data->ccd_toi_buffer);
    else
        device_interpulate_dx_dq_from_scalar(stream, alpha);
}

void NewtonSolver::apply_step(Stream& stream, float alpha, bool use_array) {
    device_apply_step(stream, alpha, use_array);
    if (use_array)
        host_interpulate_dx_dq_from_array(data.host_collision_data->ccd_toi_buffer);
    else
        host_interpulate_dx_dq_from_scalar(alpha);
    stream.synchronize();
}

// ---------------------------------------------------------------- energy

double NewtonSolver::line_search_energy(Stream& stream, float alpha) {
    std::map<std::string, double> energies;
    device_compute_elastic_energy(stream, energies);
    device_compute_contact_energy(stream, energies);
    double total = 0.0;
    for (const auto& [name, value] : energies) total += value;
    if (scene_params->print_system_energy) {
        const char* separator = "  +----------------------+----------------------+";
        tavra::log_info("{}", separator);
        tavra::log_info("  | {:<20} | {:>20} |", fmt::format("Energy in step {:4.3f}", alpha), "Value");
        tavra::log_info("{}", separator);
        for (const auto& [name, value] : energies) tavra::log_info("  | {:<20} | {:>20.10f} |", name, value);
        tavra::log_info("{}", separator);
    }
    // A NaN or infinite term makes the trial unacceptable, not the frame.
    return std::isfinite(total) ? total : std::numeric_limits<double>::infinity();
}

// ---------------------------------------------------------------- search

void NewtonSolver::check_dirichlet(uint32_t iter) {
    const SimulationData<std::vector>& sim = *data.host_sim_data;
    const uint32_t* fixed = sim.sa_dof_is_fixed.data();
    const float3 *dq = sim.sa_dq.data(), *q = sim.sa_q.data(), *q_tilde = sim.sa_q_tilde.data();
    const float m = CpuParallel::parallel_for_and_reduce(
        0, sim.num_dof,
        [=](uint32_t i) {
            if (fixed[i] == 0) return 0.0f;
            return std::min(tavra::length(dq[i]), tavra::length(q[i] - q_tilde[i]));
        },
        [](float a, float b) { return a > b ? a : b; }, -1e9f);
    if (double(m) >= double(dirichlet_tolerance))
        tavra::log_warning("  In newton iter {:2}: Dirichlet point not converged, max delta = {}", iter, m);
}

float NewtonSolver::ccd_bound(Device& device, Stream& stream, bool global, bool sweep) {
    CollisionData<std::vector>& collision = *data.host_collision_data;
    device_ccd_line_search(device, stream, global, sweep);
    buffer_download<float>(stream, data.collision_data->ccd_toi_buffer, collision.ccd_toi_buffer);
    stream.synchronize();
    float toi = collision.ccd_toi_buffer.at(0);
    if (!global)
        for (float t : collision.ccd_toi_buffer) toi = std::min(toi, t);
    if (!(toi >= 0.0f && toi <= 1.0f)) fatal("Invalid Toi {}", toi);
    return toi;
}

// A step the global bound cuts short stops every DOF at the first impact of
// any pair: a cloth swinging into a wall then advances a few hundredths of
// its step an iteration, one row of vertices reaching the wall at a time, as
// each direction is solved before the pairs of the next row are in reach.
// Bent, each DOF goes to the impact of its own pairs and of the ground
// (the per-DOF bound of the same candidates) and the bent move is bounded
// once more as a whole: the two sides of a pair that stop at different
// fractions no longer follow the motion their own bound was taken on. Every
// vertex stays on its segment of the swept step, so the swept candidates
// hold every pair the bent move can bring together.
double NewtonSolver::bent_step_energy(Device& device, Stream& stream, float& smallest) {
    const Buffer<float>& toi = data.collision_data->ccd_toi_buffer;
    const std::vector<float>& host_toi = data.host_collision_data->ccd_toi_buffer;
    if (bent_fractions_.size() != toi.size()) bent_fractions_ = device.create_buffer<float>(toi.size());
    device_interpulate_dx_dq_from_scalar(stream, 1.0f);
    ccd_bound(device, stream, false, false);
    host_bent_fractions_.assign(host_toi.begin(), host_toi.end());
    stream << bent_fractions_.copy_from(toi);
    device_interpulate_dx_dq_from_array(stream, bent_fractions_);
    const float whole = ccd_bound(device, stream, true, false);
    smallest = 1.0f;
    for (float& a : host_bent_fractions_) {
        a *= whole;
        smallest = std::min(smallest, a);
    }
    if (whole < 1.0f) {
        stream << bent_fractions_.copy_from(std::span<const float>(host_bent_fractions_));
        device_interpulate_dx_dq_from_array(stream, bent_fractions_);
    }
    return line_search_energy(stream, smallest);
}

void NewtonSolver::line_search(Device& device, Stream& stream, bool& converged, bool& stop) {
    SceneParams& p = *scene_params;
    CollisionData<std::vector>& collision = *data.host_collision_data;
    const uint32_t iter = p.current_nonlinear_iter;
    auto& uints = p.prp_debug_info.uint_stats;
    auto& floats = p.prp_debug_info.float_stats;
    const bool use_ccd = p.use_ccd_linesearch;
    const bool per_dof = use_ccd && !p.use_global_ccd;
    // Every way out of the search leaves each vertex on its segment of the
    // step the CCD swept (a fraction of it, per DOF or for all).
    swept_candidates_hold_ = use_ccd && p.use_self_collision && !p.use_untangling;

    float toi = 1.0f;
    if (use_ccd) {
        device_interpulate_dx_dq_from_scalar(stream, 1.0f);
        toi = ccd_bound(device, stream, !per_dof);
        if (toi == 0.0f && p.use_self_collision) refuse_a_touching_pair(*this, stream);
        const auto& bp = collision.broad_phase_collision_count;
        const auto& np = collision.narrow_phase_collision_count;
        const uint32_t friction = collision.friction_pair_count.empty() ? 0u : collision.friction_pair_count[0];
        if (p.collect_iteration_debug) {
            set_stat(uints, "frame", p.current_frame);
            set_stat(uints, "nonlinear_iter", iter);
            set_stat(floats, "ccd_toi", toi);
            set_stat(uints, "broad_phase_vf_count", bp[2]);
            set_stat(uints, "broad_phase_ee_count", bp[3]);
            set_stat(uints, "narrow_phase_count", np[0]);
            set_stat(uints, "friction_pair_count", friction);
            set_stat(uints, "hessian_triplet_count", np[5]);
        }
        if (p.print_collision_info)
            tavra::log_info("  In newton iter {:2}: CCD toi = {:6.5f}, BroadPhase VF/EE = {} / {}, NarrowPhase = {} "
                            "(Friction = {}), HessTriplet = {}",
                            iter, toi, bp[2], bp[3], np[0], friction, np[5]);
    }

    const float s = host_dq_inf_norm(data.host_sim_data->sa_dq);
    if (p.collect_iteration_debug) {
        set_stat(uints, "frame", p.current_frame);
        set_stat(uints, "nonlinear_iter", iter);
        set_stat(floats, "max_dq", s);
        set_stat(floats, "newton_step_inf_norm", s);
    }
    const float threshold = small_step_factor * p.get_substep_dt();
    bool whole_step_misses = false;
    if (threshold > s) {
        if (p.print_pcg_info)
            tavra::log_info("  In newton iter {:2}: Iteration break for small searching direction {} < {}", iter, s,
                            threshold);
        apply_step(stream, toi, per_dof);
        // A stiff stick spring makes the step short without balancing the load.
        converged = step_model_holds(device, stream);
        stop = converged;
        // A short step the model does not hold for is searched like any other
        // after the first iteration: taken whole, short steps on the barrier
        // between a heavy box and a light one under it went round a cycle of
        // three to the iteration limit in every frame.
        if (converged || iter == 0) return;
        whole_step_misses = true;
    }
    stop = false;

    float alpha = toi;
    bool use_array = per_dof, bent = false;
    const bool search = p.use_energy_linesearch || iter > 0;
    const bool bend = use_ccd && !per_dof && toi > 0.0f && toi < 1.0f;
    if (search || bend) {
        device_apply_step(stream, 0.0f, false);
        double e0 = line_search_energy(stream, 0.0f);
        // A start inside a barrier (+inf) accepts any finite trial.
        const double bound = std::isfinite(e0) ? e0 + energy_relative_tolerance * std::fabs(e0)
                                               : std::numeric_limits<double>::infinity();
        const auto accepted = [&](double e) { return std::isfinite(e) && e <= bound; };
        const auto trial = [&](float a, bool array) {
            device_apply_step(stream, a, array);
            return line_search_energy(stream, a);
        };

        double e = trial(toi, per_dof);
        if (bend) {
            float smallest = 0.0f;
            const double e_bent = bent_step_energy(device, stream, smallest);
            // Taken where it ends lower than the cut step.
            bent = accepted(e_bent) && !(e_bent >= e);
            if (bent) {
                tavra::log_info("     Line search bent : smallest fraction = {:6.5f}, energy = {:12.10f} , cut step "
                                "energy {:12.10f} , prev energy {:12.10f} , CCD toi = {:.6f}",
                                smallest, e_bent, e, e0, toi);
                alpha = smallest;
            }
        }
        uint32_t k = 0;
        bool found = bent || !search || accepted(e);
        if (!found) {
            tavra::log_info("     Line search {} : alpha = {:6.5f}, energy = {:12.10f} , prev state energy {:12.10f} {}",
                            0, toi, e, e0, ccd_suffix(toi, ", CCD toi = "));
            float a = toi;
            while (!found) {
                a *= 0.5f;
                if (a < smallest_step) break;
                e = trial(a, false);
                tavra::log_info("     Line search {} : alpha = {:6.5f}, energy = {:12.10f}", k, a, e);
                ++k;
                if (accepted(e)) {
                    found = true;
                    alpha = a;
                    use_array = false;
                }
            }
        }
        if (!found) {
            // No decrease along this direction: any move would raise the
            // energy, and the next iteration would find the same direction.
            alpha = 0.0f;
            use_array = false;
            stop = true;
            tavra::log_warning(
                "Line search found no energy decrease in frame {}, newton iter {}: staying at the iteration's start "
                "(start energy = {:12.10f}, last trial energy = {:12.10f})",
                p.current_frame, iter, e0, e);
        } else if (search && !bent && alpha != 1.0f) {
            tavra::log_info(
                "     Line search {} break : alpha = {:6.5f}, curr energy = {:12.10f} , prev energy {:12.10f} , {}", k,
                alpha, e, e0, ccd_suffix(toi, "CCD toi = "));
        }
    }

    if (bent) {
        host_interpulate_dx_dq_from_array(host_bent_fractions_);
        stream.synchronize();
    } else {
        apply_step(stream, alpha, use_array && alpha >= toi - array_step_tolerance);
    }
    check_dirichlet(iter);
    // A step cut short (by the CCD bound or the energy search) leaves the rest
    // of the motion to the next iteration unless that rest is below the small
    // step: ending the step there would drop it from the velocity, and a cloth
    // sliding over a surface would lose a good part of a frame's travel each
    // time one vertex came near. While the untangling pass has intersections
    // to resolve, the bound skips their candidates and the pass works on them
    // frame by frame, so those frames keep their iteration count; a scene
    // free of intersections steps as with untangling off.
    // A short step the search took whole again was measured above.
    const bool known_to_miss = whole_step_misses && alpha == toi;
    converged = untangling_at_work() ||
                ((1.0f - alpha) * s < threshold && !known_to_miss && step_model_holds(device, stream));
}

bool NewtonSolver::untangling_at_work() const {
    const auto& counts = data.host_collision_data->narrow_phase_collision_count;
    return scene_params->use_untangling && counts.size() > 1 && counts[1] > 0;
}

namespace {
// Per object, the mean of `positions` over its vertices, summed in double in
// vertex order.
void object_centres(const std::vector<float3>& positions, const uint32_t* object_of, uint32_t verts,
                    std::vector<double>& sums, std::vector<float3>& centres) {
    std::fill(sums.begin(), sums.end(), 0.0);
    for (uint32_t v = 0; v < verts; ++v) {
        double* o = &sums[4 * object_of[v]];
        for (uint32_t k = 0; k < 3; ++k) o[k] += positions[v][k];
        o[3] += 1.0;
    }
    for (size_t o = 0; o < centres.size(); ++o) {
        const double n = std::max(sums[4 * o + 3], 1.0);
        centres[o] = {float(sums[4 * o] / n), float(sums[4 * o + 1] / n), float(sums[4 * o + 2] / n)};
    }
}
}  // namespace

// The scales of the residual sums: the objects' masses and radii once a scene
// is built, their step-start centres once a frame; the sums cleared each time.
void NewtonSolver::prepare_object_residual(Device& device, Stream& stream) {
    const MeshData<std::vector>& mesh = *data.host_mesh_data;
    const SimulationData<std::vector>& host = *data.host_sim_data;
    const uint32_t objects = mesh.num_meshes, verts = host.num_verts;
    const uint32_t* object_of = mesh.sa_vert_mesh_id.data();
    if (object_mass_.size() != objects) {
        object_mass_.assign(objects, 0.0f);
        object_radius_.assign(objects, 0.0f);
        object_centre_sums_.assign(4 * objects, 0.0);
        object_centres_.assign(objects, float3{});
        object_centres(mesh.sa_rest_x, object_of, verts, object_centre_sums_, object_centres_);
        std::vector<uint32_t> movable(objects, 0u);
        for (uint32_t v = 0; v < verts; ++v) {
            const uint32_t o = object_of[v];
            if (mesh.sa_is_fixed[v] == 0u) movable[o] = 1u;
            object_mass_[o] += mesh.sa_vert_mass[v];
            object_radius_[o] = std::max(object_radius_[o], tavra::length(mesh.sa_rest_x[v] - object_centres_[o]));
        }
        for (uint32_t o = 0; o < objects; ++o) {
            // A body's vertices carry no mass of their own: its inertia is a term of its own.
            if (mesh.sa_body_mass[o] > 0.0f) object_mass_[o] = mesh.sa_body_mass[o];
            if (movable[o] == 0u) object_mass_[o] = 0.0f;
        }
        host_object_scales_.assign(objects, {});
        host_object_sums_.assign(object_residual::sums_per_object * objects, 0u);
        object_scales_ = device.create_buffer<object_residual::ObjectScale>(std::max(objects, 1u));
        object_sums_ = device.create_buffer<uint64_t>(std::max<size_t>(host_object_sums_.size(), 1));
        object_scales_stale_ = true;
    }
    if (object_scales_stale_) {
        object_scales_stale_ = false;
        object_centres(host.sa_x_step_start, object_of, verts, object_centre_sums_, object_centres_);
        const float h = scene_params->get_substep_dt();
        for (uint32_t o = 0; o < objects; ++o) {
            object_residual::ObjectScale& s = host_object_scales_[o];
            s.centre = object_centres_[o];
            const float unit = object_residual::force_unit(object_mass_[o], h);
            s.inverse_force_unit = unit > 0.0f ? 1.0f / unit : 0.0f;
            s.inverse_torque_unit =
                unit > 0.0f && object_radius_[o] > 0.0f ? 1.0f / (unit * object_radius_[o]) : 0.0f;
        }
        stream << object_scales_.view(0, objects).copy_from(
            std::span<const object_residual::ObjectScale>(host_object_scales_));
    }
    std::fill(host_object_sums_.begin(), host_object_sums_.end(), 0u);
    stream << object_sums_.view(0, host_object_sums_.size()).copy_from(std::span<const uint64_t>(host_object_sums_));
}

bool NewtonSolver::step_model_holds(Device& device, Stream& stream) {
    const SceneParams& p = *scene_params;
    SimulationData<Buffer>& sim = *data.sim_data;
    const SimulationData<std::vector>& host = *data.host_sim_data;
    // Free bodies first, on the host copies the line search moved.
    const uint32_t first = host.num_verts_soft;
    const float3 *q = host.sa_q.data(), *q0 = host.sa_q_iter_start.data();
    const uint32_t* fixed = host.sa_dof_is_fixed.data();
    const float turn = CpuParallel::parallel_for_and_reduce(
        first, host.num_dof,
        [=](uint32_t i) {
            const bool column = (i - first) % 4 != 0;
            return column && fixed[i] == 0u ? tavra::length(q[i] - q0[i]) : 0.0f;
        },
        [](float a, float b) { return a > b ? a : b; }, 0.0f);
    if (!(turn <= body_turn_tolerance)) return false;

    const bool pairs = p.use_self_collision;
    if (!p.use_floor && !pairs) return true;
    prepare_object_residual(device, stream);
    const MeshData<Buffer>& mesh = *data.mesh_data;
    if (p.use_floor)
        ground_collision_energy->device_add_model_residual(stream, sim.sa_x_iter_start, mesh.sa_vert_mesh_id,
                                                           object_scales_, object_sums_, p.floor.y, p.use_floor,
                                                           p.stiffness_collision, p.contact_energy_type,
                                                           ElementCount{host.num_verts});
    if (pairs) {
        NarrowPhasesDetector& detector = *data.narrow_phase_detector;
        detector.add_model_residual(stream, sim.sa_x_iter_start, sim.sa_x, sim.sa_x_step_start, sim.sa_vert_d_hat,
                                    sim.sa_vert_contact_offset, p.stiffness_collision, object_scales_, object_sums_);
        if (p.use_ccd_linesearch)
            detector.add_unseen_residual(stream, sim.sa_x_iter_start, sim.sa_x,
                                         {mesh.sa_faces, mesh.sa_edges, sim.sa_vert_property, sim.sa_vert_d_hat,
                                          sim.sa_vert_contact_offset, mesh.sa_vert_area, mesh.sa_face_area,
                                          mesh.sa_edge_area},
                                         object_scales_, object_sums_);
    }
    stream << object_sums_.view(0, host_object_sums_.size()).copy_to(std::span<uint64_t>(host_object_sums_))
           << tavra::compute::synchronize();
    for (size_t o = 0; o < host_object_scales_.size(); ++o)
        if (!object_residual::balanced(host_object_sums_.data() + object_residual::sums_per_object * o)) return false;
    return true;
}

}  // namespace qlt
