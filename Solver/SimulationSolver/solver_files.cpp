// The OBJ result file, OBJ position input and the state file. Numbers are
// written as the stream's default formatting of the value widened to double
// (six significant digits, like %g), so files written elsewhere compare equal.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "Solver/Utils/buffer_transfer.h"
#include "Solver/Core/errors.h"
#include "Solver/SimulationCore/affine_body_frame.h"
#include "Solver/SimulationSolver/solver_interface.h"
#include "Solver/Utils/cpu_parallel.h"

namespace qlt {

namespace {

std::ostream& write_vector(std::ostream& out, const tavra::float3& v) {
    return out << "v " << double(v.x) << ' ' << double(v.y) << ' ' << double(v.z) << '\n';
}

// The shortest digits that read back to the same float: a state file resumes
// its run to the bit (with six digits, a resumed run was 1e-4 m off its own
// within ten frames, where a stopping test near its bound took another Newton
// iteration).
std::ostream& write_exact(std::ostream& out, float value) {
    char text[32];
    const auto end = std::to_chars(text, text + sizeof(text), value).ptr;
    return out.write(text, end - text);
}

// " x y z" and the line's end, after what the caller wrote of the line.
std::ostream& end_exact_vector(std::ostream& out, const tavra::float3& v) {
    for (const float c : {v.x, v.y, v.z}) write_exact(out << ' ', c);
    return out << '\n';
}

// Closes the file and raises when any write failed (full disk, lost folder).
void finish_file(std::ofstream& out, std::string_view path) {
    out.close();
    if (!out) throw_error("Unable to write file: {}", path);
}

// Lines of a text file without their line end (LF or CRLF).
template <typename F>
void for_each_line(std::ifstream& in, F&& f) {
    std::string line;
    for (size_t number = 1; std::getline(in, line); ++number) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        f(line, number);
    }
}

// A vertex record "v x y z": 'v' followed by blanks. Normals ("vn"), texture
// coordinates ("vt") and parameter-space vertices ("vp") are not.
bool is_vertex_record(const std::string& line) {
    return line.size() >= 2 && line[0] == 'v' && (line[1] == ' ' || line[1] == '\t');
}

// Three finite numbers, each after blanks, from p on; false when the text
// does not hold them.
bool parse_three_numbers(const char* p, const char* end, tavra::float3& out) {
    for (int k = 0; k < 3; ++k) {
        while (p < end && (*p == ' ' || *p == '\t')) ++p;
        float value = 0.0f;
        const auto [next, error] = std::from_chars(p, end, value);
        if (error != std::errc{} || !std::isfinite(value)) return false;
        out[k] = value;
        p = next;
    }
    return true;
}

// The three finite numbers after the 'v' of a vertex record.
bool parse_vertex_record(const std::string& line, tavra::float3& out) {
    return parse_three_numbers(line.data() + 1, line.data() + line.size(), out);
}

// A pair slip record "p key x y z": the pair's key and its slip.
bool parse_pair_slip_record(const std::string& line, friction_anchor::CarriedSlip& out) {
    const char* p = line.data() + 1;
    const char* end = line.data() + line.size();
    while (p < end && (*p == ' ' || *p == '\t')) ++p;
    const auto [after_key, key_error] = std::from_chars(p, end, out.key);
    return key_error == std::errc{} && parse_three_numbers(after_key, end, out.slip);
}

std::ifstream open_for_reading(std::string_view path, std::string_view message) {
    require_path_without_nul(path);
    std::ifstream in{std::string{path}};
    if (!in.is_open()) throw_error("{}{}", message, path);
    return in;
}

std::ofstream open_for_writing(std::string_view path) {
    require_path_without_nul(path);
    check_directory_exists(path);
    std::ofstream out{std::string{path}, std::ios::out | std::ios::trunc};
    if (!out.is_open()) throw_error("Unable to open file: {}", path);
    return out;
}

}  // namespace

void require_path_without_nul(std::string_view path) {
    if (path.find('\0') == std::string_view::npos) return;
    std::string shown;
    for (const char c : path) {
        if (c == '\0')
            shown += "\\0";
        else
            shown += c;
    }
    throw_error("Path '{}' holds a NUL character; nothing was read or written.", shown);
}

void check_directory_exists(std::string_view path) {
    const std::filesystem::path parent = std::filesystem::path{path}.parent_path();
    if (parent.empty() || std::filesystem::exists(parent)) return;
    try {
        std::filesystem::create_directories(parent);
        std::cout << "Created directory: " << parent.string() << '\n';
    } catch (const std::filesystem::filesystem_error& e) {
        std::cerr << "Error creating directory: " << e.what() << '\n';
    }
}

void SolverInterface::save_mesh_to_obj(std::string_view path) const {
    const MeshData<std::vector>& mesh = *data.host_mesh_data;
    const SimulationData<std::vector>& sim = *data.host_sim_data;
    std::ofstream out = open_for_writing(path);
    // The header's spelling is what readers of these files expect.
    out << "# Simulated Reulst\n";
    const size_t objects = mesh.prefix_num_verts.empty() ? 0 : mesh.prefix_num_verts.size() - 1;
    for (size_t i = 0; i < objects; ++i) {
        out << "o mesh_" << i << '\n';
        for (uint32_t v = mesh.prefix_num_verts[i]; v < mesh.prefix_num_verts[i + 1]; ++v)
            write_vector(out, sim.sa_x_frame[v]);
        for (uint32_t f = mesh.prefix_num_faces[i]; f < mesh.prefix_num_faces[i + 1]; ++f) {
            const tavra::uint3 face = mesh.sa_faces[f];
            out << "f " << face.x + 1 << ' ' << face.y + 1 << ' ' << face.z + 1 << '\n';
        }
    }
    finish_file(out, path);
    std::cout << "OBJ file saved: " << path << '\n';
}

void SolverInterface::load_state_from_obj_file(std::string_view path) {
    std::ifstream in = open_for_reading(path, "Unable to open OBJ file: ");
    SimulationData<std::vector>& sim = *data.host_sim_data;
    if (sim.sa_q_frame.size() != sim.sa_x_frame.size()) {
        // Vertex positions of affine bodies do not determine their DOFs; a
        // script must be told that nothing was loaded.
        throw_error("Size of position buffer and q buffer do not match in sim data. Cannot load OBJ file.");
    }
    std::vector<tavra::float3> positions;
    positions.reserve(sim.num_verts);
    for_each_line(in, [&](const std::string& line, size_t number) {
        if (!is_vertex_record(line)) return;
        tavra::float3 p;
        if (!parse_vertex_record(line, p)) {
            const size_t g = positions.size();
            throw_error("Line {} of OBJ file {} is not a vertex of three finite numbers: {}. {}; nothing was loaded.",
                        number, path, line,
                        g < sim.num_verts ? "It holds the position of " + describe_global_vertex(uint32_t(g))
                                          : fmt::format("It is past the {} vertices of the scene", sim.num_verts));
        }
        positions.push_back(p);
    });
    if (positions.size() != sim.num_verts)
        throw_error("Loaded vertex count {} does not match the number of vertices {} in the sim data.",
                    positions.size(), sim.num_verts);
    drop_carried_slips();
    for (uint32_t g = 0; g < sim.num_verts; ++g) {
        sim.sa_x_frame[g] = positions[g];
        sim.sa_q_frame[sim.sa_vert_to_dof[g].dof_index()] = positions[g];
    }
    tavra::log_info("OBJ file loaded: {}", path);
}

void SolverInterface::save_current_frame_state_file(std::string_view path) const {
    const SimulationData<std::vector>& sim = *data.host_sim_data;
    // The file keeps each body's translation about its mesh origin, so that
    // files stay readable whatever origin the solver works about.
    std::vector<tavra::float3> q = sim.sa_q_frame, q_v = sim.sa_q_v_frame;
    move_body_translations(sim, q, BodyOrigin::mesh_origin);
    move_body_translations(sim, q_v, BodyOrigin::mesh_origin);
    // What the frame's contacts carry into the next one: the ground slip of
    // each vertex and the slip of each pair that stuck. A state set by a
    // script carries none; a state file loaded since the last step carries
    // the slips it was loaded with, so that saving it again writes the file
    // it was read from.
    const auto any_slip = [](const std::vector<tavra::float3>& slips) {
        return std::any_of(slips.begin(), slips.end(),
                           [](const tavra::float3& v) { return v.x != 0.0f || v.y != 0.0f || v.z != 0.0f; });
    };
    std::vector<tavra::float3> ground;
    std::vector<friction_anchor::CarriedSlip> pairs;
    if (carried_slips_valid) {
        if (any_slip(sim.sa_ground_slip)) ground = sim.sa_ground_slip;
        if (data.narrow_phase_detector != nullptr) pairs = data.narrow_phase_detector->download_friction_anchors(stream());
    } else if (loaded_contacts) {
        if (any_slip(loaded_contacts->ground_slips)) ground = loaded_contacts->ground_slips;
        pairs = loaded_contacts->pair_slips;
    }
    std::ofstream out = open_for_writing(path);
    out << "o State\n";
    for (const tavra::float3& value : q) end_exact_vector(out << 'v', value);
    out << "o Velocity\n";
    for (const tavra::float3& value : q_v) end_exact_vector(out << 'v', value);
    if (!ground.empty()) {
        out << "o GroundSlip\n";
        for (const tavra::float3& value : ground) end_exact_vector(out << 'v', value);
    }
    if (!pairs.empty()) {
        out << "o PairSlip\n";
        for (const friction_anchor::CarriedSlip& c : pairs)
            end_exact_vector(out << "p " << c.key, c.slip);
    }
    finish_file(out, path);
    tavra::log_info("State file saved: {}", path);
}

void SolverInterface::load_state_from_state_file(std::string_view path) {
    std::ifstream in = open_for_reading(path, "Unable to open state file: ");
    SimulationData<std::vector>& sim = *data.host_sim_data;
    const size_t num_dof = sim.sa_q_frame.size();
    std::vector<tavra::float3> q(num_dof), q_v(num_dof);
    CarriedContacts carried;
    enum class Section { none, positions, velocities, ground_slips, pair_slips } section = Section::none;
    size_t count[2] = {0, 0};
    bool has_velocities = false, has_ground_slips = false;
    for_each_line(in, [&](const std::string& line, size_t number) {
        if (line.empty()) return;
        if (line.starts_with("o State")) {
            section = Section::positions;
            count[0] = 0;
            return;
        }
        if (line.starts_with("o Velocity")) {
            section = Section::velocities;
            count[1] = 0;
            has_velocities = true;
            return;
        }
        if (line.starts_with("o GroundSlip")) {
            section = Section::ground_slips;
            carried.ground_slips.clear();
            has_ground_slips = true;
            return;
        }
        if (line.starts_with("o PairSlip")) {
            section = Section::pair_slips;
            carried.pair_slips.clear();
            return;
        }
        if (section == Section::pair_slips) {
            if (!line.starts_with("p ")) return;
            friction_anchor::CarriedSlip c{};
            if (!parse_pair_slip_record(line, c))
                throw_error("Line {} of state file {} is not a pair slip (key and three finite numbers): {}; nothing "
                            "was loaded.",
                            number, path, line);
            carried.pair_slips.push_back(c);
            return;
        }
        if (!is_vertex_record(line) || section == Section::none) return;
        if (section == Section::ground_slips) {
            tavra::float3 slip;
            if (carried.ground_slips.size() >= sim.num_verts || !parse_vertex_record(line, slip))
                throw_error("Line {} of state file {} is not the ground slip of one of the scene's {} vertices: {}; "
                            "nothing was loaded.",
                            number, path, sim.num_verts, line);
            carried.ground_slips.push_back(slip);
            return;
        }
        const bool positions = section == Section::positions;
        size_t& n = count[positions ? 0 : 1];
        if (n >= num_dof)
            throw_error("State file {} holds more DOF {} than the {} of the scene; nothing was loaded.", path,
                        positions ? "positions" : "velocities", num_dof);
        tavra::float3 value;
        if (!parse_vertex_record(line, value))
            throw_error("Line {} of state file {} is not a vertex of three finite numbers: {}. It holds the {} of {}; "
                        "nothing was loaded.",
                        number, path, line, positions ? "position" : "velocity", describe_dof(uint32_t(n)));
        (positions ? q : q_v)[n++] = value;
    });
    // A file of another scene, or a truncated one, is refused whole. Velocities
    // may be left out: the state then starts at rest.
    if (count[0] != num_dof)
        throw_error("State file {} holds {} DOF positions, but the scene has {}; nothing was loaded.", path, count[0],
                    num_dof);
    if (has_velocities && count[1] != num_dof)
        throw_error("State file {} holds {} DOF velocities, but the scene has {}; nothing was loaded.", path,
                    count[1], num_dof);
    if (has_ground_slips && carried.ground_slips.size() != sim.num_verts)
        throw_error("State file {} holds {} ground slips, but the scene has {} vertices; nothing was loaded.", path,
                    carried.ground_slips.size(), sim.num_verts);

    move_body_translations(sim, q, BodyOrigin::centroid);
    move_body_translations(sim, q_v, BodyOrigin::centroid);
    drop_carried_slips();
    // A file written before the slips were saved starts every contact afresh.
    if (!carried.ground_slips.empty() || !carried.pair_slips.empty()) loaded_contacts = std::move(carried);
    checked_host_copy(q, sim.sa_q_frame);
    checked_host_copy(q_v, sim.sa_q_v_frame);
    CpuParallel::parallel_for(0, sim.num_verts, [&](uint32_t g) {
        const VertexToDofMap m = sim.sa_vert_to_dof[g];
        const uint32_t d = m.dof_index();
        if (!m.is_rigid_body()) {
            sim.sa_x_frame[g] = q[d];
            sim.sa_v_frame[g] = q_v[d];
            return;
        }
        const tavra::float3 r = sim.sa_vert_template[g];
        sim.sa_x_frame[g] = q[d] + q[d + 1] * r.x + q[d + 2] * r.y + q[d + 3] * r.z;
        sim.sa_v_frame[g] = q_v[d] + q_v[d + 1] * r.x + q_v[d + 2] * r.y + q_v[d + 3] * r.z;
    });
    tavra::log_info("State file loaded: {}", path);
}

}  // namespace qlt
