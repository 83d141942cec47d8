// Test support for the qlt_py tests: the parts of a solver the bindings under
// test need, made from the same functions the solver's methods call.
#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <vector>

#include "Solver/Core/errors.h"
#include "Solver/SimulationCore/scene_params.h"
#include "const_world_data.h"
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

}  // namespace

PYBIND11_MODULE(qlt_py_testing, m) {
    py::module_::import("qlt_py");  // registers the classes handed out here
    py::class_<SceneParamsHolder>(m, "SceneParamsHolder")
        .def(py::init<>())
        .def("get_config", [](SceneParamsHolder& h) -> SceneParams& { return *h.params; },
             py::return_value_policy::reference_internal);
    m.def("world_data_from_arrays", &world_data_from_arrays, py::arg("name"), py::arg("vertices"),
          py::arg("triangles"));
    m.def("world_data_from_obj_file", &world_data_from_obj_file, py::arg("name"), py::arg("obj_file_path"));
    py::class_<ObjectList>(m, "ObjectList")
        .def(py::init<>())
        .def("add", &ObjectList::add)
        .def("view", &ObjectList::view, py::keep_alive<0, 1>())
        .def("clear", [](ObjectList& l) { l.objects.clear(); });
}
