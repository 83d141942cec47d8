#pragma once
// Resident memory of the benchmark process, from /proc/self: the current and
// peak sizes and a reset of the peak, so that a benchmark can report what a
// measured call adds at its peak.
#include <fstream>
#include <string>

// kB of a /proc/self/status line ("VmRSS", "VmHWM"); -1 when absent.
inline long status_kb(const std::string& key) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
    return -1;
}

// Resets the peak resident size to the current one.
inline void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }
