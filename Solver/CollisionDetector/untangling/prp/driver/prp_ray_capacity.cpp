/*
 * Sizes the per-task hit slots of a first cast from the request counts and detects a cast whose
 * counts outgrew them.
 */
#include "Solver/CollisionDetector/untangling/prp/driver/prp_ray_capacity.h"

#include <algorithm>

namespace qlt {

uint32_t prp_first_ray_capacity(const std::vector<uint32_t>& request_counts) {
    const uint64_t n = request_counts.size();
    if (n == 0) return 0;
    uint64_t total = 0, largest = 0;
    for (const uint32_t c : request_counts) {
        total += c;
        largest = std::max<uint64_t>(largest, c);
    }
    // Rounds up: 10 requests over 4 tasks average 3.
    const uint64_t average = (total + n - 1) / n;
    struct Tier {
        uint64_t a, floor, b;
    };
    const Tier tier = n >= 24 ? Tier{16, 8192, 8} : n >= 9 ? Tier{4, 1024, 2} : Tier{8, 4096, 4};
    // Ten tasks of 100 requests each give max(400, 1024, 200) = 1024.
    const uint64_t capacity = std::max({tier.a * std::max(largest, average), tier.floor, tier.b * average});
    // Capping before the cast keeps the narrowing from truncating.
    return uint32_t(std::min<uint64_t>(capacity, prp_max_task_ray_capacity));
}

bool prp_ray_capacity_overflowed(const std::vector<uint32_t>& raw_counts, uint32_t capacity) {
    return std::any_of(raw_counts.begin(), raw_counts.end(), [capacity](uint32_t c) { return c > capacity; });
}

}  // namespace qlt
