#pragma once
// The memory-bound reference of the benchmarks: a = b + s c over float arrays
// far beyond the caches, on the fiber loop; two reads and one write per
// element.
#include <cstdint>
#include <vector>

#include "Solver/Utils/cpu_parallel.h"
#include "bench_timer.h"

class HostTriad {
public:
    explicit HostTriad(uint32_t n = 1u << 25) : a_(n), b_(n, 1.0f), c_(n, 2.0f) {}

    // The best of reps runs [s].
    double seconds(int reps) {
        float* pa = a_.data();
        const float* pb = b_.data();
        const float* pc = c_.data();
        return best_seconds(reps, [=, n = uint32_t(a_.size())] {
            CpuParallel::parallel_for(0, n, [=](uint32_t i) { pa[i] = pb[i] + 3.0f * pc[i]; });
        });
    }
    double bytes() const { return 3.0 * sizeof(float) * double(a_.size()); }
    double bytes_per_second(int reps) { return bytes() / seconds(reps); }

private:
    std::vector<float> a_, b_, c_;
};
