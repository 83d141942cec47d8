// NewtonSolver: a script's handle on one complete simulation (the stepper,
// its scheduler, its device binding and its share of the process-wide
// SceneParams). Each method converts its arguments and calls one operation
// of the facade or the stepper; init_solver sequences the set-up.
#include <pybind11/stl.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "Application/app_simulation_demo_config.h"
#include "Solver/Core/async_compiler.h"
#include "Solver/Core/errors.h"
#include "Solver/SimulationSolver/newton_solver.h"
#include "bindings.h"
#include "const_world_data.h"
#include "debug_data.h"
#include "numpy_arrays.h"
#include "py_prp_debug_info.h"
#include "world_data.h"

namespace qlt::python {
namespace {

// What a Python NewtonSolver object owns: the solver and the mutex that admits one call at a time.
// The solver sits behind a unique_ptr that is not reassigned here, so its address stays fixed, and
// the views made by object_view rely on that.
struct PyNewtonBuilder {
    std::unique_ptr<NewtonSolver> solver = std::make_unique<NewtonSolver>();
    // Held by every call for its whole length: a call from another thread
    // while a step runs (without the interpreter lock) waits for it.
    mutable std::mutex busy;
};

// Takes the solver for one call; the wait for another thread's call happens
// without the interpreter lock, so that call can finish.
class Exclusive {
public:
    // The mutex is not recursive: code that already holds an Exclusive on a solver must not create
    // a second one for it, or the thread waits for itself. The lock is deferred so that the
    // interpreter lock can be given up before the wait begins.
    explicit Exclusive(const PyNewtonBuilder& self) : lock_(self.busy, std::defer_lock) {
        // Waiting with the interpreter lock held would deadlock: a thread finishing a step needs
        // that lock back before it can release the solver, and this thread would be keeping it.
        // The release ends with the constructor, while lock_ stays held until the Exclusive is
        // destroyed.
        py::gil_scoped_release released;
        lock_.lock();
    }

private:
    std::unique_lock<std::mutex> lock_;
};

// None selects the fallback; any other object has to convert to a string, or py::cast throws.
std::string text_or(const py::object& value, std::string fallback) {
    return value.is_none() ? std::move(fallback) : py::cast<std::string>(value);
}

// Binds the solver to a device it creates itself. The interpreter lock stays held throughout,
// because the arguments and the module lookup are Python objects.
void init_device(PyNewtonBuilder& self, const py::object& backend_name, const py::object& binary_path) {
    const Exclusive guard{self};
    std::string path;
    if (binary_path.is_none()) {
        // Without an explicit path the location of the loaded qlt_py module is passed on. A module
        // that has no __file__ attribute leaves the path empty.
        const py::module_ module = py::module_::import("qlt_py");
        if (py::hasattr(module, "__file__")) path = py::str(module.attr("__file__"));
    } else {
        path = py::cast<std::string>(binary_path);
    }
    self.solver->create_device(path, text_or(backend_name, ""));
}

// Runs the set-up in a fixed sequence: mesh data, shaders, then restart_system. It needs a device
// from init_device or set_device. Objects should be registered beforehand, since ids the solver's
// id map does not cover are refused by the lookups further down.
void init_solver(PyNewtonBuilder& self) {
    const Exclusive guard{self};
    NewtonSolver& s = *self.solver;
    if (!s.is_device_initialized())
        throw_error("Device not initialized. Call create_device() or set_device_from_pointers() first.");
    // Nothing below touches a Python object, so other Python threads may run during the set-up.
    // They can use other solvers, but a call on this one waits, because guard is still held.
    py::gil_scoped_release released;
    tavra::compute::Device& device = s.device();
    tavra::log_info("Init mesh data...");
    s.init_data(device, s.stream());
    const auto start = std::chrono::steady_clock::now();
    {
        AsyncCompiler compiler{device};
        // The base class's compile is named explicitly because a plain s.compile selects
        // NewtonSolver's own. Both get the same compiler, so one wait covers the shaders of both.
        s.SolverInterface::compile(compiler);
        s.compile(compiler);
        // Comes before the clock is read and before restart_system, so neither runs ahead of
        // compilation that is still under way.
        compiler.wait();
    }
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
    // Nanoseconds times 1e-6 are milliseconds, and times 1e-3 seconds: 2500000000 ns are logged as
    // 2.5.
    tavra::log_info("Shader compile done with time {} seconds.", double(ns.count()) * 1e-6 * 1e-3);
    s.restart_system();
    tavra::log_info("Simulation begin...");
    tavra::log_info("Solver initialized.");
}

// Appends a copy, so later changes to the caller's object do not reach the solver, and returns its
// id. The edge check runs first: when it throws, the list is unchanged. Like the other helpers
// here that take a NewtonSolver, this one does not lock; the binding that calls it holds the
// Exclusive.
uint32_t register_copy(NewtonSolver& s, const Initializer::WorldData& w) {
    w.check_edge_lengths();
    // The length before the push is the new id: the first object gets 0, the next 1. It is stored
    // in the object too, because the position in the list stops matching the id once the solver
    // sorts the list.
    const auto id = static_cast<uint32_t>(s.world_data.size());
    s.world_data.push_back(w);
    s.world_data.back().registration_id = id;
    return id;
}

// Entry i of both lists belongs to registration id i.
py::tuple sim_result(const NewtonSolver& s) {
    // Refuses the call before any host list is requested, so a script gets an error instead of
    // empty or partial lists.
    s.require_initialized();
    std::vector<std::vector<SolverInterface::Position>> vertices;
    std::vector<std::vector<SolverInterface::Triangle>> faces;
    s.get_curr_vertices_to_host(vertices);
    s.get_triangles_to_host(faces);
    py::list vs, fs;
    for (const auto& v : vertices) vs.append(float_rows3_to_array(v));
    // An array_t built from a pointer without an owner copies the rows, so the local vectors may
    // be destroyed on return. With no faces f[0] does not exist, so a null pointer is passed and
    // the result has shape (0, 3).
    for (const auto& f : faces) fs.append(py::array_t<uint32_t>({f.size(), size_t(3)}, f.empty() ? nullptr : f[0].data()));
    return py::make_tuple(vs, fs);
}

// Fetches a single object by its id, where sim_result gathers them all. The arrays have the same
// shapes as one entry of each list there and are copies as well.
py::tuple object_sim_result(const NewtonSolver& s, uint32_t registration_id) {
    s.require_initialized();
    std::vector<SolverInterface::Position> vertices;
    std::vector<SolverInterface::Triangle> faces;
    s.get_object_sim_result_by_registration_id(registration_id, vertices, faces);
    return py::make_tuple(float_rows3_to_array(vertices),
                          py::array_t<uint32_t>({faces.size(), size_t(3)}, faces.empty() ? nullptr : faces[0].data()));
}

// Builds one (E, 2) array per list that get_edges_to_host fills, in that order. The rows are
// copied, and an object without edges gives an array of shape (0, 2).
py::list surface_edges(const NewtonSolver& s) {
    s.require_initialized();
    std::vector<std::vector<SolverInterface::Edge>> edges;
    s.get_edges_to_host(edges);
    py::list out;
    for (const auto& e : edges) out.append(py::array_t<uint32_t>({e.size(), size_t(2)}, e.empty() ? nullptr : e[0].data()));
    return out;
}

// Reads only the registered list, so it also works before init_solver. Objects appear in the
// list's current order; the printed id, not the position in the output, identifies an object.
void print_registered_meshes_info(const NewtonSolver& s) {
    for (const Initializer::WorldData& w : s.world_data)
        tavra::log_info("Mesh '{}': registration_id={}, num_verts={}, num_faces={}", w.model_name, w.registration_id,
                        w.mesh.vertices.size(), w.mesh.faces.size());
}

using FloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;

// By now pybind11 has converted the argument to a contiguous float array, so lists and float64
// arrays are accepted and narrowed to single precision. Only the shape is left to check, and name
// tells the script which argument was wrong.
SolverInterface::Position vector3(const FloatArray& a, const char* name) {
    if (a.ndim() != 1 || a.shape(0) != 3) throw_error("{} must be a 1-D array of length 3 (x,y,z)", name);
    return {a.at(0), a.at(1), a.at(2)};
}

// Accepts exactly two dimensions with three columns: shape (5, 3) gives five positions, while a
// flat array of 15 values is refused. The row count is not compared with an object here, as this
// function knows of none.
std::vector<SolverInterface::Position> rows3(const FloatArray& a) {
    if (a.ndim() != 2 || a.shape(1) != 3) throw_error("positions must be (N, 3) float array");
    std::vector<SolverInterface::Position> rows(size_t(a.shape(0)));
    // One block copy is enough because c_style guarantees contiguous rows. An empty input is
    // skipped, since memcpy must not be given a null pointer.
    if (!rows.empty()) std::memcpy(rows.data(), a.data(), rows.size() * sizeof(rows[0]));
    return rows;
}

// Every pinned vertex of the object takes its row as its target; rows of
// free vertices are ignored, whatever they hold. The id, the row count and
// every pinned row's values are checked before the first write.
void update_vertex_targets(NewtonSolver& s, uint32_t registration_id, const std::vector<SolverInterface::Position>& rows) {
    // An id is not an index into world_data, because the solver sorts that list. The map gives the
    // current position, and a result outside the list means that the id is unknown.
    const uint32_t sorted = s.query_sorted_index_from_registration_id(registration_id);
    if (sorted >= s.world_data.size()) throw_error("Invalid registration_id {}. Out of range.", registration_id);
    const Initializer::WorldData& w = s.world_data[sorted];
    // This check is also what allows rows[v] below: pinned indices are local vertex ids, so with
    // equal counts each of them has a row.
    if (rows.size() != w.mesh.vertices.size())
        throw_error("positions vertex count does not match registered object vertex count");
    // Checking and writing are separate loops on purpose of order: in a single loop, a non-finite
    // row at the third pin would raise after the first two pins had already taken new targets. The
    // span passes just the row of vertex v, together with v itself.
    for (const uint32_t v : w.fixed_point_indices)
        s.require_finite_vertex_rows(registration_id, v, std::span(&rows[v], 1), "target");
    for (const uint32_t v : w.fixed_point_indices) s.update_per_vertex_animation(registration_id, v, rows[v]);
}

// Element i is the name of registration id i; ids the solver's id map does
// not cover yet (before init_solver, or registered after it) are refused.
std::vector<std::string> mesh_names(const NewtonSolver& s) {
    std::vector<std::string> names;
    for (uint32_t id = 0; id < s.world_data.size(); ++id) {
        // Walking the ids and mapping each one to its position keeps the names in registration
        // order even after the list has been sorted.
        const uint32_t sorted = s.query_sorted_index_from_registration_id(id);
        if (sorted >= s.world_data.size())
            throw_error("Object {} is not in the simulation yet. Call init_solver() first.", id);
        names.push_back(s.world_data[sorted].model_name);
    }
    return names;
}

// The view finds its object through the id map at every read, so it never
// reads an element the list has moved or dropped.
ConstWorldDataWrapper object_view(const PyNewtonBuilder& self, uint32_t registration_id) {
    // Locks for the creation of the view only. The returned wrapper holds a function, not a
    // reference to the object, so it stays usable when the list is rearranged later.
    const Exclusive guard{self};
    self.solver->require_initialized();
    // A raw pointer is enough here: the solver does not move, and keep_alive<0, 1> in the binding
    // keeps the Python solver alive as long as the view exists.
    const NewtonSolver* s = self.solver.get();
    // The return type has to be spelled out. Deduced, it would be a WorldData by value, and the
    // reference that the wrapper's std::function returns would refer to a destroyed temporary.
    auto resolve = [s, registration_id]() -> const Initializer::WorldData& {
        const uint32_t sorted = s->query_sorted_index_from_registration_id(registration_id);
        if (sorted >= s->world_data.size()) throw_error("Invalid registration_id {}. Out of range.", registration_id);
        return s->world_data[sorted];
    };
    // The result is dropped; the call makes a wrong id raise here instead of at the first read
    // through the view.
    resolve();
    return {resolve};
}

}  // namespace

// Bindings that use the solver take Exclusive first, then check initialization where they need
// simulation data, then convert arguments and call one operation. Since guard is a local declared
// first, it is released last, after the return value has been built, so another thread's call
// cannot change the data halfway through a copy.
void define_newton_solver(py::module_& m) {
    using B = PyNewtonBuilder;
    py::class_<B>(m, "NewtonSolver",
                  "One simulation. Its calls may come from several threads: a call made while another thread's call "
                  "on the same solver runs (a step, which lets other Python threads go on) waits until that call is "
                  "done.")
        .def(py::init<>())
        .def(
            "create_world_data_from_array",
            [](const B&, const std::string& name, Float64Array vertices, Int32Array triangles) {
                // Neither of the two create functions touches the solver, so they take no guard.
                // The object they return joins the simulation only when it is passed to
                // register_world_data.
                return world_data_from_arrays(name, std::move(vertices), std::move(triangles));
            },
            py::arg("name"), py::arg("vertices"), py::arg("triangles"))
        .def(
            "create_world_data_from_file_path",
            [](const B&, const std::string& name, const std::string& path) { return world_data_from_obj_file(name, path); },
            py::arg("name"), py::arg("obj_file_path"))
        .def(
            "register_world_data",
            [](B& self, const WorldDataWrapper& w) {
                // There is no initialization check, because objects have to be registered before
                // init_solver can build the simulation from them.
                const Exclusive guard{self};
                return register_copy(*self.solver, w.get());
            },
            py::arg("world_data"), "Register configured WorldData and return object registration id")
        .def(
            "load_scene_from_json",
            [](B& self, const std::string& json_path) {
                const Exclusive guard{self};
                // Every object of the file is checked before the first is
                // registered: a refused file registers nothing.
                std::vector<Initializer::WorldData> objects;
                // The reader delivers the objects one by one through the callback. They are
                // collected in a local list, so an exception halfway through the file leaves
                // world_data untouched.
                read_scene_json([&objects](const Initializer::WorldData& w) { objects.push_back(w); }, json_path);
                // register_copy repeats this check for each object. Without the separate pass, a
                // bad last object would raise after the earlier ones had been registered.
                for (const Initializer::WorldData& w : objects) w.check_edge_lengths();
                // Ids continue after the objects already present: with two registered, a file of
                // three objects gets the ids 2, 3 and 4 in the order the reader delivered them.
                for (const Initializer::WorldData& w : objects) register_copy(*self.solver, w);
            },
            py::arg("json_path"),
            "Load world_data and scene params from a JSON scene file (same format as app_simulation). A relative mesh "
            "path is also looked up in the scene file's folder. Raises RuntimeError, registering nothing and leaving "
            "the settings as they were, when a shell's mesh is found nowhere.")
        .def("num_meshes", [](const B& self) { const Exclusive guard{self}; return self.solver->world_data.size(); })
        .def("get_mesh_names", [](const B& self) { const Exclusive guard{self}; return mesh_names(*self.solver); })
        .def(
            "print_registered_meshes_info",
            [](const B& self) {
                const Exclusive guard{self};
                print_registered_meshes_info(*self.solver);
            },
            "Print registered meshes info")
        .def("init_device", &init_device, py::arg("backend_name") = py::none(), py::arg("binary_path") = py::none(),
             "Create and own a tavra compute device/stream.\n\nbackend_name: optional backend string (e.g. "
             "'cuda','metal','dx')\nbinary_path: optional binary path passed to tavra::compute::Context")
        .def(
            "set_device",
            [](B& self, uint64_t device_ptr, uint64_t stream_ptr) {
                const Exclusive guard{self};
                self.solver->set_device_from_pointers(device_ptr, stream_ptr);
            },
            py::arg("device_ptr"), py::arg("stream_ptr"),
            "Borrow an existing tavra Device/Stream (non-owning).\n\ndevice_ptr: integer address of a "
            "tavra::compute::Device object\nstream_ptr: integer address of a tavra::compute::Stream object\nThe "
            "caller must ensure these objects outlive this solver.")
        .def(
            "cleanup_device", [](B& self) { const Exclusive guard{self}; self.solver->cleanup_device(); },
            "Release owned device resources (no-op for borrowed device).")
        .def(
            "get_device_ptr", [](const B& self) { const Exclusive guard{self}; return self.solver->get_device_ptr(); },
            "Return the raw pointer (as int) to the active tavra::compute::Device.")
        .def(
            "get_stream_ptr", [](const B& self) { const Exclusive guard{self}; return self.solver->get_stream_ptr(); },
            "Return the raw pointer (as int) to the active tavra::compute::Stream.")
        .def(
            "get_config",
            [](B& self) -> SceneParams& {
                // The guard covers only the fetching of the reference; later reads and writes
                // through it take no lock. Settings should therefore be changed between steps, not
                // while another thread is stepping this solver.
                const Exclusive guard{self};
                // reference_internal hands out the record itself, not a copy, so an assignment in
                // Python changes the solver's settings directly. It also keeps the solver alive
                // while the script holds the config.
                return *self.solver->scene_params;
            },
            py::return_value_policy::reference_internal, "Return reference to solver-owned SceneParams config")
        .def("init_solver", &init_solver,
             "Initialize the underlying solver using the device set via init_device()/set_device()")
        // Frames run without the interpreter lock, so other Python threads go on.
        .def("physics_step_cpu",
             [](B& self) {
                 const Exclusive guard{self};
                 // Checked while the interpreter lock is still held and before any work starts.
                 self.solver->require_initialized();
                 // Declared after guard and therefore undone first: the interpreter lock is back
                 // before the solver is given up. This also holds when the step throws, and
                 // pybind11 needs the lock to raise the Python error.
                 py::gil_scoped_release released;
                 self.solver->physics_step_CPU();
             },
             "Advance one frame with the system built and solved on the host. Raises RuntimeError for settings "
             "no step can run with, and when the step meets a value out of single precision (naming the object and "
             "vertex); such a step is undone, so positions, velocities and the frame counter stay as they were. A step "
             "called while another thread steps this solver waits for that step to end")
        .def("physics_step_gpu",
             [](B& self) {
                 const Exclusive guard{self};
                 self.solver->require_initialized();
                 // The same order of guard, check and release as in physics_step_cpu, and for the
                 // same reasons; only the stepper's entry point differs.
                 py::gil_scoped_release released;
                 self.solver->physics_step_GPU();
             },
             "Advance one frame with the system built and solved on the device. Raises RuntimeError for settings "
             "no step can run with, and when the step meets a value out of single precision (naming the object and "
             "vertex); such a step is undone, so positions, velocities and the frame counter stay as they were. A step "
             "called while another thread steps this solver waits for that step to end")
        .def(
            "restart_system",
            [](B& self) {
                const Exclusive guard{self};
                self.solver->require_initialized();
                // Unlike the two steps, this keeps the interpreter lock, so other Python threads
                // stand still until the reset is done.
                self.solver->restart_system();
            },
            "Reset positions/velocities to initial rest state")
        .def(
            "update_per_vertex_animation",
            [](B& self, uint32_t mesh_idx, uint32_t local_vid, const FloatArray& target_pos) {
                const Exclusive guard{self};
                self.solver->require_initialized();
                // update_vertex_targets gives the same method a registration id as its first
                // argument, so mesh_idx is a registration id as well, not a position in the sorted
                // list. A target of the wrong shape raises in vector3, before the solver is
                // called.
                self.solver->update_per_vertex_animation(mesh_idx, local_vid, vector3(target_pos, "target_pos"));
            },
            py::arg("mesh_idx"), py::arg("local_vid"), py::arg("target_pos"))
        .def(
            "update_per_body_animation",
            [](B& self, uint32_t mesh_idx, const FloatArray& target_translation, const FloatArray& target_rotation) {
                const Exclusive guard{self};
                self.solver->require_initialized();
                // Both vectors are converted before the solver is called, so a malformed rotation
                // raises without the translation having been applied.
                const auto translation = vector3(target_translation, "target_translation");
                const auto rotation = vector3(target_rotation, "target_rotation");
                self.solver->update_per_body_animation(mesh_idx, translation, rotation);
            },
            py::arg("mesh_idx"), py::arg("target_translation"), py::arg("target_rotation"))
        .def("get_sim_result", [](const B& self) { const Exclusive guard{self}; return sim_result(*self.solver); },
             "Return simulation results as a tuple (vertices_list, faces_list) of numpy arrays")
        .def(
            "get_material_position_data",
            [](const B& self) {
                const Exclusive guard{self};
                self.solver->require_initialized();
                return material_position_data(self.solver->solver_data.host_mesh_data);
            },
            "Return PRP material-space positions in both global vertex order and per-mesh registration order")
        .def(
            "get_visualize_curves",
            [](const B& self) {
                const Exclusive guard{self};
                self.solver->require_initialized();
                // Vertices and colors have the same element type, so swapping them in either call
                // below would compile without a complaint. The order is vertices, edges, colors in
                // both calls and in the returned tuple.
                std::vector<CurvePoint> vertices, colors;
                std::vector<CurveEdge> edges;
                self.solver->get_visualize_curves(vertices, edges, colors);
                return visualize_curves(vertices, edges, colors);
            },
            "Return visualize curves as a tuple (curve_vertices, curve_edges, curve_edge_colors) of numpy arrays")
        .def(
            "get_intersection_contour_data",
            [](const B& self) {
                const Exclusive guard{self};
                self.solver->require_initialized();
                const SolverInterface::SolverData& d = self.solver->solver_data;
                // Copies the host records as they stand; no detection or download is started here.
                // The answer therefore describes the last pass that filled them, not necessarily
                // the current positions.
                return intersection_contour_data(d.host_collision_data, d.host_untangling_data);
            },
            "Return contour data dict with EF pairs, adjacency (CSR), contour index and contour membership")
        .def(
            "get_response_pair_data",
            [](const B& self) {
                const Exclusive guard{self};
                self.solver->require_initialized();
                const SolverInterface::SolverData& d = self.solver->solver_data;
                // The points of the pairs are computed from the step-start positions, so they can
                // differ from the positions get_sim_result returns after the step.
                return response_pair_data(d.host_untangling_data, d.host_sim_data);
            },
            "Return response pair dict from target_point_template_pairs and target_point_template_pairs_indices")
        // The device record's byte total, the figure of the allocation log
        // lines: the host record mirrors only part of it.
        .def(
            "get_collision_buffer_bytes",
            [](const B& self) {
                const Exclusive guard{self};
                self.solver->require_initialized();
                return self.solver->solver_data.collision_data.get_momery_bytes();
            },
            "Return total bytes of all collision-detection buffers (GPU working set)")
        .def(
            "query_local_vid_from_global_vid",
            [](const B& self, uint32_t global_vid) {
                const Exclusive guard{self};
                self.solver->require_initialized();
                return self.solver->query_local_vid_from_global_vid(global_vid);
            },
            "Return global-vertex-id to local-vertex-id mapping as a 1-D uint32 numpy array")
        .def(
            "query_registration_id_from_global_vid",
            [](const B& self, uint32_t global_vid) {
                const Exclusive guard{self};
                self.solver->require_initialized();
                return self.solver->query_registration_id_from_global_vid(global_vid);
            },
            "Return global-vertex-id to world_data(sorted mesh) index mapping as a 1-D uint32 numpy array")
        .def(
            "query_global_vid_from_registration_id_and_local_vid",
            [](const B& self, uint32_t registration_id, uint32_t local_vid) {
                const Exclusive guard{self};
                self.solver->require_initialized();
                return self.solver->query_global_vid_from_registration_id_and_local_vid(registration_id, local_vid);
            },
            py::arg("registration_id"), py::arg("local_vid"),
            "Return MeshData global vertex id from registration id and mesh-local vertex id")
        .def(
            "query_vert_adj_edges",
            [](const B& self, uint32_t global_vid) {
                const Exclusive guard{self};
                self.solver->require_initialized();
                return self.solver->query_vert_adj_edges(global_vid);
            },
            py::arg("global_vid"), "Return adjacent global edge ids for a global vertex id")
        .def(
            "get_object_sim_result_by_registration_id",
            [](const B& self, uint32_t id) {
                const Exclusive guard{self};
                // object_sim_result makes the initialization check itself, as do the helpers
                // behind get_sim_result and get_surface_edges.
                return object_sim_result(*self.solver, id);
            },
            py::arg("registration_id"),
            "Return one object simulation result as tuple (vertices, faces) by registration id")
        .def("get_object_by_registration_id", &object_view, py::arg("registration_id"), py::keep_alive<0, 1>())
        .def(
            "set_object_vertex_positions",
            [](B& self, uint32_t registration_id, const FloatArray& positions) {
                const Exclusive guard{self};
                self.solver->require_initialized();
                // The argument is converted first, so an array without exactly three columns
                // raises before the solver is asked to write anything.
                self.solver->set_object_sim_result_by_registration_id(registration_id, rows3(positions));
            },
            py::arg("registration_id"), py::arg("positions"),
            "Set vertex positions for a registered object by registration id. positions: (N,3) float32 array.")
        .def(
            "update_object_vertex_animation_targets",
            [](B& self, uint32_t registration_id, const FloatArray& positions) {
                const Exclusive guard{self};
                self.solver->require_initialized();
                // The array needs a row for each vertex of the object, not just for the pinned
                // ones: an object of 100 vertices with 4 pins takes 100 rows, and only the rows of
                // those 4 are used.
                update_vertex_targets(*self.solver, registration_id, rows3(positions));
            },
            py::arg("registration_id"), py::arg("positions"),
            "Update fixed-point animation targets for one registered object from a (N,3) float32 array.")
        .def(
            "set_object_vertex_positions_with_animation_targets",
            [](B& self, uint32_t registration_id, const FloatArray& positions) {
                const Exclusive guard{self};
                self.solver->require_initialized();
                // Converted once, so both calls work from the same values: a pinned vertex gets
                // the same row as its position and as its target. With the position call alone,
                // the pins would keep their old targets.
                const auto rows = rows3(positions);
                self.solver->set_object_sim_result_by_registration_id(registration_id, rows);
                update_vertex_targets(*self.solver, registration_id, rows);
            },
            py::arg("registration_id"), py::arg("positions"),
            "Set vertex positions and synchronize fixed-point animation targets for one registered object from a "
            "(N,3) float32 array.")
        .def(
            "save_sim_result",
            [](const B& self, const std::string& obj_path) {
                const Exclusive guard{self};
                self.solver->require_initialized();
                self.solver->save_mesh_to_obj(obj_path);
            },
            py::arg("obj_path"))
        .def(
            "save_current_state",
            [](const B& self, const std::string& state_path) {
                const Exclusive guard{self};
                self.solver->require_initialized();
                self.solver->save_current_frame_state_file(state_path);
            },
            py::arg("state_path"))
        .def(
            "export_contour_submeshes",
            [](const B& self, const std::string& output_dir, uint32_t contour_idx, uint32_t ring_count) {
                const Exclusive guard{self};
                self.solver->require_initialized();
                return self.solver->export_contour_submeshes(output_dir, contour_idx, ring_count);
            },
            py::arg("output_dir"), py::arg("contour_idx"), py::arg("ring_count"),
            "Export both contour sides as OBJ submeshes grown by the given vertex-ring count.")
        .def(
            "load_target_state",
            [](B& self, const std::string& state_path) {
                const Exclusive guard{self};
                self.solver->require_initialized();
                self.solver->load_state_from_state_file(state_path);
            },
            py::arg("state_path"))
        .def(
            "load_target_state_from_obj",
            [](B& self, const std::string& obj_path) {
                const Exclusive guard{self};
                self.solver->require_initialized();
                self.solver->load_state_from_obj_file(obj_path);
            },
            py::arg("obj_path"))
        .def("get_prp_debug_info",
             [](const B& self) {
                 const Exclusive guard{self};
                 // Reads from scene_params and not from solver_data, so no initialization check is
                 // needed.
                 return prp_debug_info_snapshot(self.solver->scene_params->prp_debug_info);
             })
        .def("get_surface_edges",
             [](const B& self) {
                 const Exclusive guard{self};
                 return surface_edges(*self.solver);
             },
             "Return surface edge topology as a list of (E,2) uint32 numpy arrays, one per mesh.")
        // Totals of the steps run so far; the demo's per-frame figures come
        // from the differences between two calls.
        .def("get_step_statistics", [](const B& self) {
            const Exclusive guard{self};
            // The totals keep growing, so a script has to subtract: if two calls return 10 and 30
            // frames with 1.0 and 2.0 step_seconds, the 20 frames between them took 50 ms each.
            const NewtonStageTimes& t = self.solver->stage_times;
            py::dict d;
            d["frames"] = t.frames;
            d["newton_iterations"] = t.newton_iterations;
            d["pcg_iterations"] = t.pcg_iterations;
            d["step_seconds"] = t.total;
            return d;
        })
        // The step never plays them itself: a script that sets its own
        // targets would see them overwritten.
        .def(
            "update_default_animations",
            [](B& self) {
                const Exclusive guard{self};
                self.solver->require_initialized();
                // The targets hold for one step ahead. When this is called once for two steps, the
                // second step still has the targets set for the first.
                self.solver->update_default_animations();
            },
            "Set the targets of every pin that carries a default animation (a JSON scene's "
            "fixed_points[].fixed_info: translate, rotate, scale) to its animated position at the end of the next "
            "step. The step does not play these animations: call this before each step that should play them.");
}

}  // namespace qlt::python
