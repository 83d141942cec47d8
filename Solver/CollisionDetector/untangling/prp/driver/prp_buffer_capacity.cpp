/*
 * Narrows 64-bit element counts to the device's 32 bits: 4294967295 still passes, while 4294967296
 * is fatal instead of wrapping to 0.
 */
#include "Solver/CollisionDetector/untangling/prp/driver/prp_buffer_capacity.h"

namespace qlt {

uint32_t prp_checked_element_count(uint64_t count, std::string_view what) {
    if (count > prp_device_element_limit)
        tavra::fatal("GPU PRP {} needs {} elements, past the device element limit {}", what, count,
                     prp_device_element_limit);
    return uint32_t(count);
}

}  // namespace qlt
