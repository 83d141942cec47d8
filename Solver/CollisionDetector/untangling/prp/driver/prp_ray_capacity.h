#pragma once
// Per-task ray capacity of a batched evaluation: every task owns `capacity`
// raw hit slots; the traversals count every hit but store only what fits, and
// the caller casts again with twice the capacity while some task's count
// exceeds it. The first capacity is sized from the request counts so that one
// attempt usually suffices.
#include <cstdint>
#include <vector>

namespace qlt {

inline constexpr uint32_t prp_max_task_ray_capacity = 1048576;
inline constexpr uint32_t prp_max_ray_attempts = 8;

// min(1048576, max(a * max(largest, ceil(average)), floor, b * ceil(average)))
// over the per-task request counts of n = counts.size() tasks, with (a, floor,
// b) = (16, 8192, 8) for n >= 24, (4, 1024, 2) for 9 <= n <= 23 and (8, 4096, 4)
// below; formed in 64 bits. 0 for no task.
uint32_t prp_first_ray_capacity(const std::vector<uint32_t>& request_counts);

// Twice capacity, capped at prp_max_task_ray_capacity.
inline uint32_t prp_next_ray_capacity(uint32_t capacity) {
    return capacity >= prp_max_task_ray_capacity / 2 ? prp_max_task_ray_capacity : 2 * capacity;
}

// Some task found more hits than its slots hold.
bool prp_ray_capacity_overflowed(const std::vector<uint32_t>& raw_counts, uint32_t capacity);

}  // namespace qlt
