// Test support for the qlt_py tests: the parts of a solver the bindings under
// test need, made from the same functions the solver's methods call.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "Solver/CollisionDetector/untangling/intersections/intersection_contours.h"
#include "Solver/Core/errors.h"
#include "scene/material.h"
#include "Solver/SimulationCore/scene_params.h"
#include "const_world_data.h"
#include "debug_data.h"
#include "py_prp_debug_info.h"
#include "tests/CollisionDetector/untangling/untangling_rig.h"
#include "tests/CollisionDetector/untangling/untangling_scenes.h"
#include "world_data.h"

namespace py = pybind11;
using namespace qlt;
using namespace qlt::python;

namespace {

// Holds the process-wide SceneParams as a solver does: the live record if
// there is one, else a new default record that it publishes.
struct SceneParamsHolder {
    // Shared ownership: the record that get_config hands out lives at least as long as this
    // holder.
    std::shared_ptr<SceneParams> params;
    SceneParamsHolder() : params(get_scene_params_ptr()) {
        if (!params) {
            params = std::make_shared<SceneParams>();
            set_scene_params_ptr(params);
        }
    }
};

// A registered-object list: copies of the objects, ids in registration order.
struct ObjectList {
    // An object's position here equals its registration id. add creates that match and view relies
    // on it, so entries must not be reordered or erased one by one.
    std::vector<Initializer::WorldData> objects;

    // The id is the list size before the push, so the first object gets 0 and the third gets 2.
    // After clear the numbering starts at 0 again.
    uint32_t add(const WorldDataWrapper& w) {
        const auto id = static_cast<uint32_t>(objects.size());
        // The list stores a copy, and the id is written into that copy, so the object behind the
        // Python wrapper keeps its own registration_id.
        objects.push_back(w.get());
        objects.back().registration_id = id;
        return id;
    }
    // The wrapper gets a function that looks the object up on each access, not a reference to it:
    // a later add may reallocate the vector and would leave a reference dangling. The function
    // holds this list by raw pointer, so the list must outlive the view and stay at its address.
    ConstWorldDataWrapper view(uint32_t id) const {
        return {[this, id]() -> const Initializer::WorldData& {
            // Checked on each access because clear can run after the view was made. If the list is
            // filled again past this id, the old view shows the new object at that position.
            if (id >= objects.size()) throw_error("Object {} is no longer in the list.", id);
            return objects[id];
        }};
    }
};

// What WorldData stores but has no getter for: the material record and the face orientation.
py::dict stored_material(const WorldDataWrapper& handle) {
    const Initializer::WorldData& w = handle.get();
    py::dict d;
    d["material_type"] = w.material_type;
    // The index of the variant's active alternative. material_type is stored separately, so
    // handing out both lets a test see whether they agree.
    d["record"] = int(w.physics_material.index());
    // The lambda is compiled once for each alternative of the variant, so the fields read before
    // the first branch must exist in every material record.
    std::visit(
        [&](const auto& r) {
            d["contact_offset"] = r.contact_offset;
            d["mass"] = r.mass;
            d["density"] = r.density;
            d["d_hat"] = r.d_hat;
            d["friction_mu"] = r.friction_mu;
            d["is_shell"] = r.is_shell;
            using R = std::decay_t<decltype(r)>;
            // if constexpr drops the branches that don't match R, which is why a branch may name
            // fields that only its own record has.
            if constexpr (std::is_same_v<R, Initializer::ClothMaterial>) {
                d["stretch_model"] = std::string(Material::cloth_stretch_model_to_string(r.stretch_model));
                d["bending_model"] = std::string(Material::cloth_bending_model_to_string(r.bending_model));
                d["thickness"] = r.thickness;
                d["youngs_modulus"] = r.youngs_modulus;
                d["poisson_ratio"] = r.poisson_ratio;
                d["area_bending_stiffness"] = r.area_bending_stiffness;
            } else if constexpr (std::is_same_v<R, Initializer::TetMaterial>) {
                // Tet, rigid and rod records share the key "model" but need their own printers,
                // since the same name can have different values: StableNeoHookean is 3 for tets
                // and 4 for rigid bodies.
                d["model"] = std::string(Material::tet_model_to_string(r.model));
                d["youngs_modulus"] = r.youngs_modulus;
                d["poisson_ratio"] = r.poisson_ratio;
            } else if constexpr (std::is_same_v<R, Initializer::RigidMaterial>) {
                d["model"] = std::string(Material::rigid_model_to_string(r.model));
                d["is_solid"] = r.is_solid;
                d["thickness"] = r.thickness;
                d["stiffness"] = r.stiffness;
            } else {
                // Takes whatever alternative is left, here the rod. A further record type in the
                // variant would also land here and fail to compile unless it had these fields.
                d["model"] = std::string(Material::rod_model_to_string(r.model));
                d["radius"] = r.radius;
                d["bending_stiffness"] = r.bending_stiffness;
                d["twisting_stiffness"] = r.twisting_stiffness;
            }
        },
        w.physics_material);
    return d;
}

// The records of one untangling pass over a shared intersecting scene, as the
// resolver fills them, with the live SceneParams adopted as a solver does.
// The dicts and curves come from the functions NewtonSolver's methods call.
struct UntanglingRecords {
    // Declared before rig because members are initialised in declaration order: the published
    // record is read before the rig is built, and the constructor body can then publish it again.
    std::shared_ptr<SceneParams> live = get_scene_params_ptr();
    untangling_test::Rig rig;

    // Static because the constructor calls it in its initialiser list, before rig exists. An
    // unknown name throws there, so no half-built object remains.
    static MeshData<std::vector> scene(const std::string& name, uint32_t n) {
        if (name == "crossing_squares") return untangling_scenes::crossing_squares(n);
        if (name == "box_through_cloth") return untangling_scenes::box_through_cloth(n);
        throw_error("Unknown scene {}", name);
    }
    UntanglingRecords(const std::string& name, uint32_t n) : rig(scene(name, n)) {
        if (live) {
            // Runs only if a record was live before. Otherwise the rig keeps the params it was
            // built with.
            set_scene_params_ptr(live);
            rig.params = live;
        }
        SimulationData<std::vector>& sim = rig.host_sim;
        // Step-start positions apart from the current ones, so that a test
        // sees which of the two a result was taken from.
        sim.sa_x_step_start = sim.sa_x;
        // Only y moves: a vertex now at (1, 2, 3) gets the step start (1, 2.5, 3).
        for (tavra::float3& x : sim.sa_x_step_start) x.y += 0.5f;
        sim.sa_vert_contact_offset.assign(rig.host_mesh.num_verts, 0.0f);
    }
    // Detection over every candidate, preprocessing and the contours.
    void detect() {
        // The order matters: the contours are built from the untangling and collision records that
        // this call prepares, and the contour types can be identified only once the contours
        // exist.
        rig.detect_and_preprocess();
        intersection_contour_construction_from_ext_adjacent(&rig.host_untangling, &rig.host_collision);
        rig.resolver.host_identify_contour_type(rig.device, rig.stream);
    }
    // Adds one entry to each of two parallel lists, so entry k of both describes the same pair;
    // pushing to only one would shift all later pairs. From Python each array argument must be a
    // sequence of exactly four numbers, otherwise pybind11 rejects the call.
    void add_response_pair(uint32_t type, std::array<uint32_t, 4> ids, std::array<float, 4> normal,
                           std::array<float, 4> coeffs, std::array<uint32_t, 4> record) {
        // The braces give the fields not set below a defined starting value.
        CollisionPair::CollisionPairTemplate pair{};
        pair.indices = {ids[0], ids[1], ids[2], ids[3]};
        pair.set_collision_type(type);
        pair.normal = {normal[0], normal[1], normal[2], normal[3]};
        pair.coeffs = {coeffs[0], coeffs[1], coeffs[2], coeffs[3]};
        rig.host_untangling.target_point_template_pairs.push_back(pair);
        rig.host_untangling.target_point_template_pairs_indices.push_back({record[0], record[1], record[2], record[3]});
    }
    // Breaks one consistency rule of the mesh record the material-space export checks.
    void break_mesh(const std::string& rule) {
        MeshData<std::vector>& m = rig.host_mesh;
        // The first two rules make an array one entry too short. The other two keep the lengths
        // and store a value one past the limit: with 2 meshes, sorted_to_registration[0] becomes
        // 2. The damage stays in the rig, so testing another rule alone takes a new
        // UntanglingRecords.
        if (rule == "material") m.sa_material_x.pop_back();
        else if (rule == "prefix") m.prefix_num_verts.pop_back();
        else if (rule == "order") m.sorted_to_registration[0] = m.num_meshes;
        else if (rule == "range") m.prefix_num_verts[1] = m.num_verts + 1;
        else throw_error("Unknown rule {}", rule);
    }
    py::tuple curves() const {
        std::vector<CurvePoint> vertices, colors;
        std::vector<CurveEdge> edges;
        // Vertices and colors have the same type, so swapping them here or in the next call would
        // still compile.
        rig.resolver.get_intersection_curves(vertices, edges, colors);
        return visualize_curves(vertices, edges, colors);
    }
};

}  // namespace

PYBIND11_MODULE(qlt_py_testing, m) {
    py::module_::import("qlt_py");  // registers the classes handed out here
    // get_config hands out the held record itself, so changes made from Python reach everyone who
    // shares it. reference_internal keeps the holder alive as long as Python uses the record.
    py::class_<SceneParamsHolder>(m, "SceneParamsHolder")
        .def(py::init<>())
        .def("get_config", [](SceneParamsHolder& h) -> SceneParams& { return *h.params; },
             py::return_value_policy::reference_internal)
        .def("set_debug_stats",
             [](SceneParamsHolder& h, const std::map<std::string, bool>& bools,
                const std::map<std::string, uint32_t>& uints, const std::map<std::string, float>& floats) {
                 // Merges into the stored stats: a key given again is overwritten, and keys not
                 // mentioned keep their values.
                 auto& info = h.params->prp_debug_info;
                 for (const auto& [k, v] : bools) info.bool_stats[k] = v;
                 for (const auto& [k, v] : uints) info.uint_stats[k] = v;
                 for (const auto& [k, v] : floats) info.float_stats[k] = v;
             })
        .def("prp_debug_info", [](const SceneParamsHolder& h) { return prp_debug_info_snapshot(h.params->prp_debug_info); });
    m.def("stored_material", &stored_material);
    m.def("stored_face_orientation", [](const WorldDataWrapper& w) { return w.get().face_orientation; });
    m.def("stored_pin_lists", [](const WorldDataWrapper& w) {
        const Initializer::WorldData& d = w.get();
        // The vertex id of each animation is enough for a test to check that the three pin lists
        // run in step.
        std::vector<uint32_t> animation_vids;
        for (const auto& a : d.fixed_point_animations) animation_vids.push_back(a.vid);
        return py::make_tuple(d.fixed_point_indices, d.fixed_point_stiffness, animation_vids);
    });
    // set_ef_count changes the stored count and leaves narrow_phase_list_ef alone, so a test can
    // make the count differ from ef_list_length.
    py::class_<UntanglingRecords>(m, "UntanglingRecords")
        .def(py::init<const std::string&, uint32_t>())
        .def("detect", &UntanglingRecords::detect)
        .def("add_response_pair", &UntanglingRecords::add_response_pair)
        .def("break_mesh", &UntanglingRecords::break_mesh)
        .def("set_ef_count", [](UntanglingRecords& r, uint32_t n) { r.rig.host_collision.narrow_phase_collision_count[1] = n; })
        .def("ef_list_length", [](const UntanglingRecords& r) { return r.rig.host_collision.narrow_phase_list_ef.size(); })
        .def("step_start_positions", [](const UntanglingRecords& r) {
            const auto& x = r.rig.host_sim.sa_x_step_start;
            // Copied component by component into an n by 3 array, which makes the result
            // independent of the memory layout of float3 and of later changes to the records.
            py::array_t<float> a({py::ssize_t(x.size()), py::ssize_t{3}});
            for (size_t v = 0; v < x.size(); v++)
                for (size_t c = 0; c < 3; c++) a.mutable_at(v, c) = x[v][c];
            return a;
        })
        .def("contour_data", [](const UntanglingRecords& r) {
            return intersection_contour_data(r.rig.host_collision, r.rig.host_untangling);
        })
        .def("response_pair_data", [](const UntanglingRecords& r) {
            return response_pair_data(r.rig.host_untangling, r.rig.host_sim);
        })
        .def("material_position_data", [](const UntanglingRecords& r) { return material_position_data(r.rig.host_mesh); })
        .def("curves", &UntanglingRecords::curves);
    // keep_alive<0, 1> ties the list's lifetime to each returned view, which the raw pointer
    // inside the view needs. It does not stop clear from removing the objects; the bounds check in
    // view covers that.
    py::class_<ObjectList>(m, "ObjectList")
        .def(py::init<>())
        .def("add", &ObjectList::add)
        .def("view", &ObjectList::view, py::keep_alive<0, 1>())
        .def("clear", [](ObjectList& l) { l.objects.clear(); });
}
