/*
 * Gives Python a handle on one scene object, built from arrays or an OBJ file and then filled in
 * by setters for material, pins and transform. The setters reach the object through get(), change
 * it in place and return the same handle, so calls chain and other handles on the object see the
 * change. A material setter builds a complete record, has it checked and only then replaces the
 * old one, while pin calls add to the pins already there. The readers work on the object itself,
 * and a small adapter puts the handle check in front of them.
 */
#include "world_data.h"

#include <pybind11/stl.h>

#include <string_view>

#include "Solver/Core/errors.h"
#include "scene/material.h"
#include "bindings.h"
#include "numpy_arrays.h"
#include "scene/fixed_points.h"
#include "scene/physics_material.h"
#include "scene/value_rules.h"

namespace qlt::python {

// The handle's constness does not reach the object: a const handle still yields a mutable
// reference, as with any shared_ptr. The reference stays valid only while some handle owns the
// object.
Initializer::WorldData& WorldDataWrapper::get() const {
    if (!data) throw_error("Invalid world data handle.");
    return *data;
}

WorldDataWrapper world_data_from_arrays(const std::string& name, Float64Array vertices, Int32Array triangles) {
    // vertices first: its error wins when both arrays are malformed.
    const auto positions = read_float_rows3(vertices.object, "vertices must be a (N,3) array of floats");
    // Both arrays are converted before the object exists, so a malformed one costs no half-built
    // object.
    const auto faces = read_id_rows3(triangles.object, "triangles must be a (M,3) array of ints");
    // Until the return, this pointer is the only owner. If loading the mesh throws, the object is
    // freed with it and the script gets no handle.
    auto w = std::make_shared<Initializer::WorldData>();
    w->model_name = name;
    w->load_mesh_from_array(positions, faces);
    return {std::move(w)};
}

WorldDataWrapper world_data_from_obj_file(const std::string& name, const std::string& obj_file_path) {
    // The file system would read the path only up to the NUL: another file.
    if (obj_file_path.find('\0') != std::string::npos) throw_error("obj_file_path holds a NUL character.");
    auto w = std::make_shared<Initializer::WorldData>();
    w->model_name = name;
    w->load_mesh_from_path(obj_file_path);
    return {std::move(w)};
}

namespace world_data_readers {

namespace {
// std::array has a ready conversion in pybind11/stl.h, so Python gets a plain list of three
// floats. It is a copy: editing the list does not move the object.
std::array<float, 3> list3(const tavra::float3& v) { return {v.x, v.y, v.z}; }
}  // namespace

std::array<float, 3> rest_translation(const Initializer::WorldData& w) { return list3(w.translation); }
std::array<float, 3> rest_rotation(const Initializer::WorldData& w) { return list3(w.rotation); }
std::array<float, 3> rest_scale(const Initializer::WorldData& w) { return list3(w.scale); }
std::string name(const Initializer::WorldData& w) { return w.model_name; }
// One entry per pin in the order the pins were made, so a vertex pinned twice appears twice.
// Python gets a copy, and removing an item from it unpins nothing.
std::vector<uint32_t> fixed_point_indices(const Initializer::WorldData& w) { return w.fixed_point_indices; }
py::array_t<float> rest_positions(const Initializer::WorldData& w) {
    return float_rows3_to_array(w.get_rest_positions());
}

}  // namespace world_data_readers

namespace {

using Initializer::WorldData;
namespace M = Material;

// Setters return the handle they were called on, so calls chain on the same Python object.
constexpr auto self_policy = py::return_value_policy::reference;

// One number to check, with the field name that is handed to require_value. The rule is held by
// reference, so it must outlive the check; these lists live only for the call they are passed to.
struct FieldValue {
    const char* field;
    float value;
    const Initializer::Rule& rule;
};

// Every value is checked before the record is replaced: a refused call leaves
// the object's material as it was. The rules are the scene file's.
template <typename Record>
WorldDataWrapper& set_material(WorldDataWrapper& self, const Record& record, M::MaterialType type,
                               std::initializer_list<FieldValue> own_fields) {
    // An empty handle is refused here, before any number is checked.
    WorldData& w = self.get();
    using namespace Initializer;
    // The four fields that every material record has are checked first, then the record's own. The
    // first bad value ends the call: with both d_hat and thickness bad, the script hears about
    // d_hat.
    for (const FieldValue& f : {FieldValue{"mass", record.mass, non_negative},
                                FieldValue{"density", record.density, positive},
                                FieldValue{"d_hat", record.d_hat, positive},
                                FieldValue{"contact_offset", record.contact_offset, non_negative}})
        require_value(w.model_name, f.field, f.value, f.rule);
    for (const FieldValue& f : own_fields) require_value(w.model_name, f.field, f.value, f.rule);
    // The record and the type are written together, after the last check that can throw, so the
    // type names the kind of record just stored.
    w.physics_material = record;
    w.material_type = type;
    return self;
}

// Fills a local cloth record and leaves checking and storing to set_material. The whole record is
// new on each call, so an argument the script leaves out goes back to its Python default and does
// not keep the value of an earlier call.
WorldDataWrapper& set_cloth(WorldDataWrapper& self, const std::string& stretch_model, const std::string& bending_model,
                            float thickness, float youngs_modulus, float poisson_ratio, float area_bending_stiffness,
                            float d_hat, float contact_offset) {
    Initializer::ClothMaterial r;  // mass 0 and density 1000: scripts give neither for cloth
    r.contact_offset = contact_offset;
    r.d_hat = d_hat;
    // Names are converted on the local record, before the object is touched, so an exception from
    // parsing leaves the object's material as it was.
    r.stretch_model = M::parse_cloth_stretch_model(stretch_model);
    r.bending_model = M::parse_cloth_bending_model(bending_model);
    r.thickness = thickness;
    r.youngs_modulus = youngs_modulus;
    r.poisson_ratio = poisson_ratio;
    r.area_bending_stiffness = area_bending_stiffness;
    using namespace Initializer;
    // Only the cloth's own numbers are listed here; contact_offset and d_hat are checked from the
    // record itself. A zero area_bending_stiffness is accepted, a zero thickness is not.
    return set_material(self, r, M::MaterialType::Cloth,
                        {{"thickness", thickness, positive},
                         {"youngs_modulus", youngs_modulus, positive},
                         {"poisson_ratio", poisson_ratio, poisson},
                         {"area_bending_stiffness", area_bending_stiffness, non_negative}});
}

// Follows the same path as set_cloth, but mass and density come from the script, so the shared
// checks in set_material act on the script's own values.
WorldDataWrapper& set_tet(WorldDataWrapper& self, const std::string& model, float youngs_modulus, float poisson_ratio,
                          float density, float mass, float d_hat, float contact_offset) {
    Initializer::TetMaterial r;
    r.contact_offset = contact_offset;
    r.mass = mass;
    r.density = density;
    r.d_hat = d_hat;
    r.model = M::parse_tet_model(model);
    r.youngs_modulus = youngs_modulus;
    r.poisson_ratio = poisson_ratio;
    using namespace Initializer;
    return set_material(self, r, M::MaterialType::Tetrahedral,
                        {{"youngs_modulus", youngs_modulus, positive}, {"poisson_ratio", poisson_ratio, poisson}});
}

// Both own numbers must be above zero. A zero stiffness is refused here, unlike the bending and
// twisting stiffness of a rod.
WorldDataWrapper& set_rigid(WorldDataWrapper& self, const std::string& model, float thickness, float stiffness,
                            float density, float mass, float d_hat, float contact_offset) {
    Initializer::RigidMaterial r;  // is_solid stays true
    r.contact_offset = contact_offset;
    r.mass = mass;
    r.density = density;
    r.d_hat = d_hat;
    r.model = M::parse_rigid_model(model);
    r.thickness = thickness;
    r.stiffness = stiffness;
    using namespace Initializer;
    return set_material(self, r, M::MaterialType::Rigid,
                        {{"thickness", thickness, positive}, {"stiffness", stiffness, positive}});
}

// A rod may have zero bending or twisting stiffness, but its radius must be positive.
WorldDataWrapper& set_rod(WorldDataWrapper& self, const std::string& model, float radius, float bending_stiffness,
                          float twisting_stiffness, float density, float mass, float d_hat, float contact_offset) {
    Initializer::RodMaterial r;
    r.contact_offset = contact_offset;
    r.mass = mass;
    r.density = density;
    r.d_hat = d_hat;
    r.model = M::parse_rod_model(model);
    r.radius = radius;
    r.bending_stiffness = bending_stiffness;
    r.twisting_stiffness = twisting_stiffness;
    using namespace Initializer;
    return set_material(self, r, M::MaterialType::Rod,
                        {{"radius", radius, positive},
                         {"bending_stiffness", bending_stiffness, non_negative},
                         {"twisting_stiffness", twisting_stiffness, non_negative}});
}

// Turns a region name into a pin request. Of the 14 names the parser knows, three name no region
// and are refused below, which leaves 11 that reach the mesh. Repeated calls add up: pinning
// \"Left\" and then \"Right\" keeps both sides.
WorldDataWrapper& pin_by_method(WorldDataWrapper& self, const std::string& method, float stiffness, float range) {
    Initializer::MakeFixedPointsInterface request;
    const auto parsed = Initializer::parse_fixed_method_py(method);
    if (!parsed)
        throw_error("add_fixed_point_by_method: unknown method '{}'; the methods are {}.", method,
                    Initializer::known_fixed_methods());
    request.method = *parsed;
    request.range = range;
    using T = Initializer::FixedPointsType;
    // These three name no region, and a request made from a name carries no selector.
    if (request.method == T::None || request.method == T::FromIndices || request.method == T::FromFunction)
        throw_error("add_fixed_point_by_method: '{}' names no region of the mesh; pin listed vertices with "
                    "add_fixed_point_by_indices.",
                    method);
    // The handle is looked up last, so a bad method name is reported even when the handle is
    // empty. The request carries the default animation, since nothing here sets one.
    self.get().add_fixed_point_info(request, stiffness);
    return self;
}

WorldDataWrapper& pin_by_indices(WorldDataWrapper& self, Int32Array indices, float stiffness) {
    // Holds the converted ids for the whole call, because the request stores only a pointer to
    // them. The pins copy each id, so nothing refers to this vector after the return.
    const std::vector<uint32_t> ids = read_ids(indices.object, "indices", "indices must be a 1-D array of ints");
    Initializer::MakeFixedPointsInterface request;
    request.method = Initializer::FixedPointsType::FromIndices;
    request.selector = &ids;
    // Ids are checked against the mesh in there, before the first pin is added, so a call with one
    // bad id pins nothing.
    self.get().add_fixed_point_info(request, stiffness);
    return self;
}

}  // namespace

// Registers the handle class with its setters and readers. The strings built first may be locals:
// default arguments become Python objects while the method is being registered, and the binding
// library keeps its own copy of each help text.
void define_world_data(py::module_& m) {
    namespace R = world_data_readers;
    // Default model names come from the enum values through the same converters that name them
    // elsewhere, so the text a script sees in the signature follows any renaming there.
    const std::string cloth_stretch{M::cloth_stretch_model_to_string(M::ConstitutiveStretchModelCloth::FEM_BW98)};
    const std::string cloth_bending{M::cloth_bending_model_to_string(M::ConstitutiveBendingModelCloth::DihedralAngle)};
    const std::string tet{M::tet_model_to_string(M::ConstitutiveModelTet::Spring)};
    const std::string rigid{M::rigid_model_to_string(M::ConstitutiveModelRigid::Orthogonality)};
    const std::string rod{M::rod_model_to_string(M::ConstitutiveModelRod::Spring)};
    // Wraps a reader of the object into a method on the handle. Going through get() means an empty
    // handle raises an error instead of being dereferenced.
    auto read = [](auto reader) { return [reader](const WorldDataWrapper& self) { return reader(self.get()); }; };
    // Shared by the help of both pin methods. The figure in it works out as m / h^2 = 0.0003 kg *
    // 3600 = 1.08 N/m at stiffness 1; at 1e6 the same vertex is held by about 1.08e6 N/m.
    const std::string soft_pin =
        "stiffness multiplies the pinned vertex's own inertia term m / h^2 about its target: the default 1.0 is a "
        "soft pin, a spring of about 1 N/m for a cloth vertex of 0.3 g at h = 1/60 s, which gravity and the "
        "cloth's own forces pull centimetres off its target; 1e6 (what the JSON scene loader uses) holds it there.";
    const std::string pin_by_method_doc =
        "Pin the vertices in a region of the mesh's bounding box (method \"Left\", \"Right\", \"All\", ...; range: "
        "the region's depth as a fraction of the box) to their animation targets. " + soft_pin;
    const std::string pin_by_indices_doc = "Pin the listed mesh-local vertices to their animation targets. " + soft_pin;

    // No constructor is registered, so a script cannot make an empty handle by calling the class;
    // it gets one from a function that returns it.
    py::class_<WorldDataWrapper>(m, "WorldData")
        .def(
            "set_name",
            [](WorldDataWrapper& self, const std::string& name) -> WorldDataWrapper& {
                // The checks read the name at the time of each call, so later error messages use
                // the new one.
                self.get().model_name = name;
                return self;
            },
            self_policy)
        .def(
            "set_simulation_type",
            [](WorldDataWrapper& self, M::MaterialType type) -> WorldDataWrapper& {
                // Changes the type alone and leaves the stored material record as it is. The
                // material setters write both, so calling one of them afterwards overrides this
                // choice.
                self.get().material_type = type;
                return self;
            },
            self_policy)
        .def(
            "set_auto_scaling",
            [](WorldDataWrapper& self, bool enabled) -> WorldDataWrapper& {
                self.get().set_auto_scaling(enabled);
                return self;
            },
            py::arg("enabled"), "Scale meshes whose maximum AABB span exceeds 1.5 m down to 0.5 m", self_policy)
        .def("set_physics_material_cloth", &set_cloth, py::arg("stretch_model") = cloth_stretch,
             py::arg("bending_model") = cloth_bending, py::arg("thickness") = 0.001f,
             py::arg("youngs_modulus") = 1e6f, py::arg("poisson_ratio") = 0.35f,
             py::arg("area_bending_stiffness") = 0.05f, py::arg("d_hat") = 0.001f, py::arg("contact_offset") = 0.0f,
             self_policy)
        .def("set_physics_material_tet", &set_tet, py::arg("model") = tet, py::arg("youngs_modulus") = 1e6f,
             py::arg("poisson_ratio") = 0.35f, py::arg("density") = 1000.0f, py::arg("mass") = 0.0f,
             py::arg("d_hat") = 0.001f, py::arg("contact_offset") = 0.0f, self_policy)
        .def("set_physics_material_rigid", &set_rigid, py::arg("model") = rigid, py::arg("thickness") = 0.001f,
             py::arg("stiffness") = 1e6f, py::arg("density") = 1000.0f, py::arg("mass") = 0.0f,
             py::arg("d_hat") = 0.001f, py::arg("contact_offset") = 0.0f, self_policy)
        .def("set_physics_material_rod", &set_rod, py::arg("model") = rod, py::arg("radius") = 0.001f,
             py::arg("bending_stiffness") = 1e4f, py::arg("twisting_stiffness") = 1e4f,
             py::arg("density") = 1000.0f, py::arg("mass") = 0.0f, py::arg("d_hat") = 0.001f,
             py::arg("contact_offset") = 0.0f, self_policy)
        .def("add_fixed_point_by_method", &pin_by_method, py::arg("method"), py::arg("stiffness") = 1.0f,
             py::arg("range") = 0.001f, pin_by_method_doc.c_str(), self_policy)
        .def("add_fixed_point_by_indices", &pin_by_indices, py::arg("indices"), py::arg("stiffness") = 1.0f,
             pin_by_indices_doc.c_str(), self_policy)
        .def(
            "set_translation",
            [](WorldDataWrapper& self, float x, float y, float z) -> WorldDataWrapper& {
                // Takes effect on existing pins too: they store vertex ids, and their targets
                // apply the transform when they are computed. Setting this before or after pinning
                // gives the same targets.
                self.get().translation = {x, y, z};
                return self;
            },
            self_policy)
        .def(
            "set_rotation",
            [](WorldDataWrapper& self, float x, float y, float z) -> WorldDataWrapper& {
                // Euler angles in radians: a quarter turn is about 1.5708, not 90.
                self.get().rotation = {x, y, z};
                return self;
            },
            self_policy)
        .def(
            "set_scale",
            [](WorldDataWrapper& self, float s) -> WorldDataWrapper& {
                // A zero scale collapses the mesh; a negative one mirrors it.
                Initializer::require_value(self.get().model_name, "scale", s, Initializer::non_zero);
                // set_scale redoes auto-scaling, which depends on the scale.
                self.get().set_scale(tavra::float3{s});
                return self;
            },
            self_policy)
        .def(
            "set_face_orientation",
            [](WorldDataWrapper& self, bool along_triangle_winding) -> WorldDataWrapper& {
                // Stored as a code: 1 for along the winding, 2 for against it. This setter never
                // writes 0.
                self.get().face_orientation = along_triangle_winding ? 1u : 2u;
                return self;
            },
            py::arg("along_triangle_winding") = true, self_policy)
        .def("get_rest_translation", read(R::rest_translation))
        .def("get_rest_rotation", read(R::rest_rotation))
        .def("get_rest_scale", read(R::rest_scale))
        .def("get_name", read(R::name))
        .def("get_id", [](const WorldDataWrapper& self) { return self.get().registration_id; })
        .def("get_registration_index", [](const WorldDataWrapper& self) { return self.get().registration_id; })
        .def("get_fixed_point_indices", read(R::fixed_point_indices), R::fixed_point_indices_doc)
        .def("get_rest_positions", read(R::rest_positions), R::rest_positions_doc);
}

}  // namespace qlt::python
