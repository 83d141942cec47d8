#pragma once
// Animation targets the solver applies before a step.
#include <cstdint>

#include "tavra/core/vector.h"

namespace qlt::Animation {

struct PerVertexAnimation {
    uint32_t vid = 0;          // object-local id here; the solver's own list keeps global vertex ids
    tavra::float3 target_pos;  // world position [m]
};

struct PerBodyAnimation {
    uint32_t body_id = 0;               // the object's registration id here; the solver keeps its body index
    tavra::float3 target_translation;   // [m]
    tavra::float3 target_rotation;      // Euler angles [rad], as make_model_matrix reads them
    tavra::float3 target_scale;         // not animated: left zero
};

}  // namespace qlt::Animation
