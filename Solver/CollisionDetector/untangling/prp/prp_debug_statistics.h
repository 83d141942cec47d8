#pragma once
// The per-contour debug statistics of PRP, published under keys that begin
// with "prp.c" and the decimal contour index. Scripts read them as the
// dictionaries of get_prp_debug_info, so the keys are an external interface.
// A flag is written under the same key in the bool map and, as 0 or 1, in the
// uint map.
#include <array>
#include <cstdint>
#include <string>

#include "Solver/CollisionDetector/untangling/prp/prp_contour_result.h"
#include "Solver/CollisionDetector/untangling/prp/prp_contour_runtime.h"
#include "Solver/SimulationCore/scene_params.h"
#include "Solver/SimulationCore/untangling_data.h"

namespace qlt {

// Puts "prp.c" in front of s (a decimal contour index); returns s.
std::string& prp_contour_key_prefix(std::string& s);

// The evaluation summary of contour `contour`'s response ("eval.", "meta.",
// "contour_type", "opt.best_direction.") into the process-wide maps. Callers
// test prp_debug.
void prp_write_contour_eval_debug(uint32_t contour, const PRPMinContourHitInfo& result, float raycast_ms,
                                  uint32_t contour_ef_pair_count, const std::array<uint32_t, 2>& object_ids,
                                  const std::array<uint32_t, 2>& component_ids, ContourType contour_type);

// The runtime's combo count, intrinsic-filter statistics per side and, per
// combo, its optimisation and evaluation records into `info`; nothing while
// prp_debug is off.
void export_runtime_combo_debug(const PrpStandardContourRuntime& runtime, SceneParams::PRPDebugInfo& info);

}  // namespace qlt
