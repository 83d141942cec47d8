#pragma once
// Per-task ray capacity of a batched evaluation: every task owns `capacity`
// raw hit slots; the traversals count every hit but store only what fits, so
// when some task's count exceeds its slots the caller casts again with room
// for the largest count, and that second cast stores every hit. The first
// capacity is sized from the request counts so that one cast usually suffices.
#include <algorithm>
#include <cstdint>
#include <vector>

namespace qlt {

inline constexpr uint32_t prp_max_task_ray_capacity = 1048576;

// min(1048576, max(a * max(largest, ceil(average)), floor, b * ceil(average)))
// over the per-task request counts of n = counts.size() tasks, with (a, floor,
// b) = (16, 8192, 8) for n >= 24, (4, 1024, 2) for 9 <= n <= 23 and (8, 4096, 4)
// below; formed in 64 bits. 0 for no task.
uint32_t prp_first_ray_capacity(const std::vector<uint32_t>& request_counts);

// The capacity of the cast after one whose largest per-task count was
// `largest_count`: that count, but at least twice capacity (so the retries end
// at the cap even if the counts were to grow), capped at
// prp_max_task_ray_capacity.
inline uint32_t prp_next_ray_capacity(uint32_t capacity, uint32_t largest_count) {
    const uint64_t grown = std::max<uint64_t>(2 * uint64_t(capacity), largest_count);
    return uint32_t(std::min<uint64_t>(grown, prp_max_task_ray_capacity));
}

// Some task found more hits than its slots hold.
bool prp_ray_capacity_overflowed(const std::vector<uint32_t>& raw_counts, uint32_t capacity);

}  // namespace qlt
