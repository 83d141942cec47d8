#pragma once
// PyPRPDebugInfo: the solver's debug statistics as three Python dicts.
#include <pybind11/pybind11.h>

#include "Solver/SimulationCore/scene_params.h"

namespace qlt::python {

namespace py = pybind11;

struct PyPRPDebugInfo {
    py::dict bool_stats;   // str -> bool
    py::dict uint_stats;   // str -> int in 0..4294967295
    py::dict float_stats;  // str -> float, widened exactly
};

// A copy of the three maps, in each map's own order: later solver work does
// not change it and changing it does not change the maps. A key is the text
// before its first zero byte, decoded as strict UTF-8.
PyPRPDebugInfo prp_debug_info_snapshot(const SceneParams::PRPDebugInfo& info);

}  // namespace qlt::python
