// The GIA method of the untangling pass.
#include "Solver/CollisionDetector/intersection_resolver.h"
#include "Solver/Core/errors.h"

namespace qlt {

void IntersectionResolver::host_resolve_GIA_pass(const tavra::compute::Device&, tavra::compute::Stream&) {
    throw_error("GIA untangling is not available yet");
}

}  // namespace qlt
