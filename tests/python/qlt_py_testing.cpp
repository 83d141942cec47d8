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

#include "Solver/Core/errors.h"
#include "scene/material.h"
#include "Solver/SimulationCore/scene_params.h"
#include "const_world_data.h"
#include "py_prp_debug_info.h"
#include "world_data.h"

namespace py = pybind11;
using namespace qlt;
using namespace qlt::python;

namespace {

// Holds the process-wide SceneParams as a solver does: the live record if
// there is one, else a new default record that it publishes.
struct SceneParamsHolder {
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
    std::vector<Initializer::WorldData> objects;

    uint32_t add(const WorldDataWrapper& w) {
        const auto id = static_cast<uint32_t>(objects.size());
        objects.push_back(w.get());
        objects.back().registration_id = id;
        return id;
    }
    ConstWorldDataWrapper view(uint32_t id) const {
        return {[this, id]() -> const Initializer::WorldData& {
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
    d["record"] = int(w.physics_material.index());
    std::visit(
        [&](const auto& r) {
            d["contact_offset"] = r.contact_offset;
            d["mass"] = r.mass;
            d["density"] = r.density;
            d["d_hat"] = r.d_hat;
            d["friction_mu"] = r.friction_mu;
            d["is_shell"] = r.is_shell;
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, Initializer::ClothMaterial>) {
                d["stretch_model"] = std::string(Material::cloth_stretch_model_to_string(r.stretch_model));
                d["bending_model"] = std::string(Material::cloth_bending_model_to_string(r.bending_model));
                d["thickness"] = r.thickness;
                d["youngs_modulus"] = r.youngs_modulus;
                d["poisson_ratio"] = r.poisson_ratio;
                d["area_bending_stiffness"] = r.area_bending_stiffness;
            } else if constexpr (std::is_same_v<R, Initializer::TetMaterial>) {
                d["model"] = std::string(Material::tet_model_to_string(r.model));
                d["youngs_modulus"] = r.youngs_modulus;
                d["poisson_ratio"] = r.poisson_ratio;
            } else if constexpr (std::is_same_v<R, Initializer::RigidMaterial>) {
                d["model"] = std::string(Material::rigid_model_to_string(r.model));
                d["is_solid"] = r.is_solid;
                d["thickness"] = r.thickness;
                d["stiffness"] = r.stiffness;
            } else {
                d["model"] = std::string(Material::rod_model_to_string(r.model));
                d["radius"] = r.radius;
                d["bending_stiffness"] = r.bending_stiffness;
                d["twisting_stiffness"] = r.twisting_stiffness;
            }
        },
        w.physics_material);
    return d;
}

}  // namespace

PYBIND11_MODULE(qlt_py_testing, m) {
    py::module_::import("qlt_py");  // registers the classes handed out here
    py::class_<SceneParamsHolder>(m, "SceneParamsHolder")
        .def(py::init<>())
        .def("get_config", [](SceneParamsHolder& h) -> SceneParams& { return *h.params; },
             py::return_value_policy::reference_internal)
        .def("set_debug_stats",
             [](SceneParamsHolder& h, const std::map<std::string, bool>& bools,
                const std::map<std::string, uint32_t>& uints, const std::map<std::string, float>& floats) {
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
        std::vector<uint32_t> animation_vids;
        for (const auto& a : d.fixed_point_animations) animation_vids.push_back(a.vid);
        return py::make_tuple(d.fixed_point_indices, d.fixed_point_stiffness, animation_vids);
    });
    py::class_<ObjectList>(m, "ObjectList")
        .def(py::init<>())
        .def("add", &ObjectList::add)
        .def("view", &ObjectList::view, py::keep_alive<0, 1>())
        .def("clear", [](ObjectList& l) { l.objects.clear(); });
}
