// MaterialType: an object's simulation type. Its values are also module
// attributes (qlt_py.Cloth is MaterialType.Cloth).
#include "scene/material.h"
#include "bindings.h"

namespace qlt::python {

void define_material_type(py::module_& m) {
    using Material::MaterialType;
    py::enum_<MaterialType>(m, "MaterialType")
        .value("Cloth", MaterialType::Cloth)
        .value("Tetrahedral", MaterialType::Tetrahedral)
        .value("Rigid", MaterialType::Rigid)
        .value("Rod", MaterialType::Rod)
        .export_values();
}

}  // namespace qlt::python
