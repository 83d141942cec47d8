#pragma once
// Named, nested wall-clock scopes of the PRP pipelines and the JSON profile file
// that publishes them. A scope adds its elapsed milliseconds and one call to a
// process-wide table under its full path when it closes; a pass resets the table
// at its start and dumps it after its outermost scope has closed, so each file
// describes the last pass.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qlt {

// Folder of the PRP debug files, relative to the working directory; ends in "/".
inline constexpr std::string_view prp_debug_output_folder = "ResearchLog/Tmp/";
inline constexpr std::string_view prp_profile_cpu_stem = "prp_profile_latest_cpu";
inline constexpr std::string_view prp_profile_gpu_stem = "prp_profile_latest_gpu";

// The debug output folder, then the stem, then ".json".
std::string prp_profile_file_path(std::string_view stem);

// One open scope. Both "." and "/" separate the levels of a name; a name whose
// leading levels repeat those of the enclosing scope is stored without them, so
// "raycasting.raycast_VF" inside "raycasting" records "raycasting/raycast_VF".
// A scope must close on the thread that opened it, innermost first.
class ScopedPRPProfile {
public:
    explicit ScopedPRPProfile(std::string_view name);
    ~ScopedPRPProfile();
    ScopedPRPProfile(const ScopedPRPProfile&) = delete;
    ScopedPRPProfile& operator=(const ScopedPRPProfile&) = delete;

    // Stack entries of this thread joined by "/", this scope's last.
    const std::string& full_path() const { return path; }

private:
    // Monotonic: a wall-clock adjustment during a pass must not give negative
    // or inflated timings.
    std::chrono::steady_clock::time_point start;
    std::string path;
};

struct PrpProfileStat {
    double total_ms = 0.0;  // accumulated milliseconds
    uint64_t count = 0;     // closed scopes
};

// One row of the profile file.
struct PrpProfileRow {
    std::string path;
    uint32_t depth = 0;    // number of "/" in path
    std::string parent;    // path up to its last "/", empty at the top level
    double total_ms = 0.0;
    uint64_t count = 0;
    double avg_ms = 0.0;         // total_ms / count, 0 without calls
    double ratio_to_root = 0.0;  // total_ms / largest total_ms, 0 until set
};

// Empties the table (keeping its buckets).
void reset_prp_profile_stats();

// Writes the table to file_path, creating its folder. Never throws: an open
// failure, a failed write or any standard exception is logged as a warning and
// the pass goes on. The table is left unchanged.
void dump_prp_profile_stats_to_json(std::string_view file_path);

// The table's rows in its iteration order, copied under its mutex.
std::vector<PrpProfileRow> snapshot_prp_profile_rows();

// Row of one table entry: depth, parent and average follow from the path and the stat.
PrpProfileRow make_prp_profile_row(const std::string& path, const PrpProfileStat& stat);

// The file's text: sets the ratios to the largest total, sorts the rows by total,
// largest first (equal totals by path, so the file does not depend on the
// table's order), and lays them out one key per line.
std::string format_prp_profile_json(std::vector<PrpProfileRow> rows);

// The non-empty "/"-separated components of path, as views into it.
std::vector<std::string_view> split_profile_path(std::string_view path);

// Escapes tab, newline, carriage return, double quote and backslash by their
// short forms and every other byte below 0x20 as \u00XX; all other bytes are
// copied as they are.
std::string escape_json_string(std::string_view text);

// A double as a standard stream prints it ("%g", six significant digits). JSON
// has no NaN or infinity: NaN is written as 0 and an infinity as the largest
// double of that sign at that precision.
std::string json_number(double value);

// By total_ms, largest first; equal totals by path.
void sort_profile_entries(std::vector<PrpProfileRow>& rows);

}  // namespace qlt
