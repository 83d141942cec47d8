// The GIA method of the untangling pass: contours and their classes, the
// region of every pair, the flood-filled region lists, and the pair response
// when GIA_use_EF_response asks for it.
#include "Solver/CollisionDetector/untangling/intersections/intersection_contours.h"
#include "Solver/CollisionDetector/untangling/intersection_resolver.h"
#include "Solver/SimulationCore/scene_params.h"

namespace qlt {

void IntersectionResolver::host_resolve_GIA_pass(const tavra::compute::Device& device,
                                                 tavra::compute::Stream& stream) {
    intersection_contour_construction_from_ext_adjacent(host_untangling_data, host_collision_data);
    host_identify_contour_type(device, stream);
    host_identify_region(device, stream);
    host_flood_filling(device, stream);
    if (get_scene_params()->GIA_use_EF_response) host_resolve_GIA(device, stream);
}

}  // namespace qlt
