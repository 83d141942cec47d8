#pragma once
// ConstWorldData: a read-only view of one object registered with a solver.
#include <functional>

#include "scene/world_data.h"

namespace qlt::python {

struct ConstWorldDataWrapper {
    // Finds the viewed object at every read rather than keeping its address:
    // the solver's list moves its elements when it grows and when it is
    // sorted. Throws std::runtime_error when the object is gone.
    std::function<const Initializer::WorldData&()> resolve;
};

}  // namespace qlt::python
