#pragma once
// The host GIA steps of an untangling pass on a test rig, with GIA selected:
// detection and preprocessing, contours and their classes, region codes and
// flood filling.
#include "Solver/CollisionDetector/untangling/intersections/intersection_contours.h"
#include "tests/CollisionDetector/untangling/untangling_rig.h"

namespace qlt::untangling_test {

inline void run_gia_regions(Rig& rig) {
    rig.params->use_untangling_GIA = true;
    rig.detect_and_preprocess();
    intersection_contour_construction_from_ext_adjacent(&rig.host_untangling, &rig.host_collision);
    rig.resolver.host_identify_contour_type(rig.device, rig.stream);
    rig.resolver.host_identify_region(rig.device, rig.stream);
    rig.resolver.host_flood_filling(rig.device, rig.stream);
}

// The keys of element i of a packed region list.
inline std::vector<uint32_t> region_keys(const std::vector<uint32_t>& csr, uint32_t i) {
    return {csr.begin() + csr[i], csr.begin() + csr[i + 1]};
}

}  // namespace qlt::untangling_test
