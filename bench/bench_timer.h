#pragma once
// Timing shared by the benchmark programs: the best of a few runs, in seconds.
#include <algorithm>
#include <chrono>

using Clock = std::chrono::steady_clock;

template <typename F>
double best_seconds(int reps, F&& f) {
    double best = 1e30;
    for (int r = 0; r < reps; r++) {
        const auto t0 = Clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
    }
    return best;
}
