/*
 * Measures nested scopes and sums their times by full path in one process-wide table, which can be
 * copied into rows and written as JSON with the slowest first. Each thread has its own stack of
 * open scope names: the constructor joins the stack into a path and pushes its name, and the
 * destructor adds the elapsed time and pops. Scopes must therefore close on the thread that opened
 * them, in reverse order. A scope opened on a thread with an empty stack starts a new root,
 * whatever is open elsewhere. Scopes still open do not appear in a dump.
 */
#include "Solver/CollisionDetector/untangling/prp/prp_profiler.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <unordered_map>

#include "tavra/core/logging.h"

namespace qlt {

namespace {

// Stored names of the scopes open on this thread, outermost first.
thread_local std::vector<std::string> prp_profile_scope_stack;

// The mutex guards stats, which scopes on any thread may update; every access in this file takes
// it first.
struct ProfileTable {
    std::mutex mutex;
    std::unordered_map<std::string, PrpProfileStat> stats;  // by full path
};

ProfileTable& prp_profile_table() {
    // A function-local static is built on first use, and the language makes that initialisation
    // thread-safe.
    static ProfileTable table;
    return table;
}

bool is_separator(char c) { return c == '.' || c == '/'; }

// Components of name split at "." and "/", empty ones dropped.
std::vector<std::string_view> split_scope_name(std::string_view name) {
    // The parts are views into name, so they are valid only as long as its characters. "a..b/c"
    // gives a, b, c.
    std::vector<std::string_view> parts;
    size_t i = 0;
    while (i < name.size()) {
        while (i < name.size() && is_separator(name[i])) i++;
        const size_t begin = i;
        while (i < name.size() && !is_separator(name[i])) i++;
        if (i > begin) parts.push_back(name.substr(begin, i - begin));
    }
    return parts;
}

std::string join_components(const std::vector<std::string_view>& parts, size_t first) {
    std::string joined;
    for (size_t i = first; i < parts.size(); i++) {
        if (i > first) joined += '/';
        joined += parts[i];
    }
    return joined;
}

// The name this scope keeps on the stack: the normalised name less the leading
// components it shares with the enclosing scope's entry, or its last component
// when it shares all of them.
std::string stored_scope_name(std::string_view name, const std::vector<std::string>& stack) {
    // Inside "search/rays", the name "search.rays.sort" is stored as "sort", "search.hits" as
    // "hits", and "search.rays" as "rays". The full path of the first is then "search/rays/sort",
    // without the prefix repeated.
    const auto parts = split_scope_name(name);
    // An empty name or one made only of separators still gets a component, so no path contains an
    // empty one.
    if (parts.empty()) return "scope";
    if (stack.empty()) return join_components(parts, 0);
    // Only the innermost stack entry is compared, not the full path. That entry may itself hold
    // several components.
    const auto enclosing = split_profile_path(stack.back());
    const size_t limit = std::min(parts.size(), enclosing.size());
    size_t shared = 0;
    while (shared < limit && parts[shared] == enclosing[shared]) shared++;
    if (shared == parts.size()) return std::string{parts.back()};
    return join_components(parts, shared);
}

}  // namespace

std::string prp_profile_file_path(std::string_view stem) {
    return fmt::format("{}{}.json", prp_debug_output_folder, stem);
}

// The clock starts before the body, so building the path counts towards this scope.
ScopedPRPProfile::ScopedPRPProfile(std::string_view name) : start(std::chrono::steady_clock::now()) {
    auto& stack = prp_profile_scope_stack;
    std::string stored = stored_scope_name(name, stack);
    std::string full;
    for (const auto& entry : stack) {
        full += entry;
        full += '/';
    }
    full += stored;
    // Pushed last, so a constructor that throws leaves the stack as it was.
    stack.push_back(std::move(stored));
    path = std::move(full);
}

// The time is taken first, so waiting for the mutex is not charged to this scope, though it does
// count in the scopes around it.
ScopedPRPProfile::~ScopedPRPProfile() {
    const auto now = std::chrono::steady_clock::now();
    const double elapsed_ms =
        double(std::chrono::duration_cast<std::chrono::nanoseconds>(now - start).count()) * 1e-6;
    {
        auto& table = prp_profile_table();
        std::lock_guard lock{table.mutex};
        // The first scope to close on a path creates its entry; later ones add to it. total_ms is
        // thus a sum over all calls and threads.
        auto& stat = table.stats[path];
        stat.total_ms += elapsed_ms;
        stat.count += 1;
    }
    auto& stack = prp_profile_scope_stack;
    if (!stack.empty()) stack.pop_back();
}

// Leaves the scope stacks alone: a scope open during the reset records its full time into the
// emptied table when it closes.
void reset_prp_profile_stats() {
    auto& table = prp_profile_table();
    std::lock_guard lock{table.mutex};
    table.stats.clear();
}

PrpProfileRow make_prp_profile_row(const std::string& path, const PrpProfileStat& stat) {
    PrpProfileRow row;
    row.path = path;
    // "total/classify_contours" has depth 1 and parent "total"; "total" has depth 0 and an empty
    // parent. A scope name of several components counts as several levels, so a parent need not
    // have a row of its own.
    row.depth = uint32_t(std::count(path.begin(), path.end(), '/'));
    const size_t last = path.rfind('/');
    if (last != std::string::npos) row.parent = path.substr(0, last);
    row.total_ms = stat.total_ms;
    row.count = stat.count;
    row.avg_ms = stat.count == 0 ? 0.0 : stat.total_ms / double(stat.count);
    return row;
}

// Copies the table under the lock, so formatting and file output can run without holding it. The
// rows come in the unspecified order of the hash map.
std::vector<PrpProfileRow> snapshot_prp_profile_rows() {
    auto& table = prp_profile_table();
    std::lock_guard lock{table.mutex};
    std::vector<PrpProfileRow> rows;
    rows.reserve(table.stats.size());
    for (const auto& [path, stat] : table.stats) rows.push_back(make_prp_profile_row(path, stat));
    return rows;
}

std::vector<std::string_view> split_profile_path(std::string_view path) {
    std::vector<std::string_view> parts;
    size_t begin = 0;
    // Setting begin to end + 1 ends the loop once the last component is taken. Empty components
    // are dropped, so "a//b" gives two parts and an empty path none. The parts are views into
    // path.
    while (begin <= path.size()) {
        size_t end = path.find('/', begin);
        if (end == std::string_view::npos) end = path.size();
        if (end > begin) parts.push_back(path.substr(begin, end - begin));
        begin = end + 1;
    }
    return parts;
}

std::string escape_json_string(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            default:
                // JSON allows no raw control characters in a string.
                if (static_cast<unsigned char>(c) < 0x20)
                    fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned>(c));
                else
                    out += c;
        }
    }
    return out;
}

std::string json_number(double value) {
    if (std::isnan(value)) return "0";
    if (std::isinf(value)) return value > 0 ? "1.79769e+308" : "-1.79769e+308";
    return fmt::format("{:g}", value);
}

void sort_profile_entries(std::vector<PrpProfileRow>& rows) {
    std::sort(rows.begin(), rows.end(), [](const PrpProfileRow& a, const PrpProfileRow& b) {
        // Equal times fall back to the path, which is unique in the table, so the order does not
        // depend on the hash map.
        if (a.total_ms != b.total_ms) return a.total_ms > b.total_ms;
        return a.path < b.path;
    });
}

std::string format_prp_profile_json(std::vector<PrpProfileRow> rows) {
    double root_total = 0.0;
    // The root total is the largest single row, not the sum, because an enclosing scope's time
    // already contains that of its children. With a largest row of 20 ms, a 5 ms row gets the
    // ratio 0.25.
    for (const auto& row : rows) root_total = std::max(root_total, row.total_ms);
    // Avoids dividing by zero when there are no rows or no measurable time.
    if (root_total > 1e-12)
        for (auto& row : rows) row.ratio_to_root = row.total_ms / root_total;
    sort_profile_entries(rows);

    // Doubles as a standard stream prints them: "%g", six significant digits.
    std::string text;
    auto out = std::back_inserter(text);
    fmt::format_to(out, "{{\n  \"root_total_ms\": {},\n  \"entry_count\": {},\n  \"entries\": [\n",
                   json_number(root_total), rows.size());
    for (size_t i = 0; i < rows.size(); i++) {
        const auto& row = rows[i];
        fmt::format_to(out,
                       "    {{\n"
                       "      \"rank\": {},\n"
                       "      \"path\": \"{}\",\n"
                       "      \"depth\": {},\n"
                       "      \"parent\": \"{}\",\n"
                       "      \"total_ms\": {},\n"
                       "      \"count\": {},\n"
                       "      \"avg_ms\": {},\n"
                       "      \"ratio_to_root\": {}\n"
                       "    }}{}\n",
                       i + 1, escape_json_string(row.path), row.depth, escape_json_string(row.parent),
                       json_number(row.total_ms), row.count, json_number(row.avg_ms), json_number(row.ratio_to_root),
                       i + 1 < rows.size() ? "," : "");
    }
    text += "  ]\n}\n";
    return text;
}

void dump_prp_profile_stats_to_json(std::string_view file_path) {
    try {
        // The text is complete before the file is opened, so an exception while formatting leaves
        // an existing file untouched.
        const std::string text = format_prp_profile_json(snapshot_prp_profile_rows());
        const std::filesystem::path target{file_path};
        const auto folder = target.parent_path();
        // A bare file name has no parent folder, and there is nothing to create then.
        if (!folder.empty()) std::filesystem::create_directories(folder);
        std::ofstream file{target, std::ios::binary | std::ios::trunc};
        if (!file.is_open()) {
            tavra::log_warning("Failed to open PRP profile JSON file: {}", file_path);
            return;
        }
        file.write(text.data(), std::streamsize(text.size()));
        // Closing flushes the buffered data, so the check below has to come after it.
        file.close();
        // A full disk shows only here; the pass must not report a file it did not write.
        if (file.fail()) {
            tavra::log_warning("Failed to export PRP profile JSON ({}): {}", file_path,
                               "the file could not be written");
            return;
        }
        tavra::log_info("[PRP] Profile JSON exported: {}", file_path);
    } catch (const std::exception& e) {
        // Failures end in a warning instead of an exception, so a profile that cannot be written
        // does not stop the caller.
        tavra::log_warning("Failed to export PRP profile JSON ({}): {}", file_path, e.what());
    }
}

}  // namespace qlt
