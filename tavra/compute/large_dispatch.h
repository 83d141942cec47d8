#pragma once
// Dispatches over more threads than one GPU grid holds are cut into chunks of at
// most 65535 blocks of 256 threads. Each chunk is one dispatch of the chunk's
// thread count that is told its first index, so thread t of a chunk handles item
// t + first; global ids are kept. The arithmetic is 64-bit, so counts near 2^32
// neither wrap the chunk count nor the offsets.
#include <algorithm>
#include <cstdint>

#include "tavra/core/logging.h"
#include "tavra/core/vector.h"

namespace tavra::compute {

inline constexpr uint large_dispatch_chunk = 0xFFFF00;  // 65535 * 256

// Calls fn(uint count, uint first) for each chunk of [0, n) in order; n = 0
// makes no call. Items are 32-bit indices, so n is at most 2^32 - 1.
template <typename F>
void dispatch_large_thread_template(F&& fn, uint64_t n) {
    if (n > 0xFFFFFFFFull)
        tavra::fatal("Large dispatch of {} threads: item indices are 32-bit, at most {} threads", n, 0xFFFFFFFFull);
    for (uint64_t first = 0; first < n; first += large_dispatch_chunk)
        fn(uint(std::min<uint64_t>(n - first, large_dispatch_chunk)), uint(first));
}

}  // namespace tavra::compute
