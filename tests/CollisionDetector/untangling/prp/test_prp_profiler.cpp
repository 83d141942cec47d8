/*
 * Checks a scoped profiler from naming to file: nested scopes turn their names into
 * slash-separated paths, closing a scope adds its time and a call to a table, and the table's rows
 * are formatted as JSON and dumped. The table is shared by all threads of the process, while each
 * thread has its own stack of open scopes. Tests that check the table therefore reset it first and
 * close their scopes before taking a snapshot. The formatting tests build their rows by hand and
 * leave the table alone.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include <simdjson.h>

#include <cmath>
#include <limits>

#include "Solver/CollisionDetector/untangling/prp/prp_profiler.h"

namespace qlt {
namespace {

// Reduces the snapshot to total and count, keyed by path. The braces fill PrpProfileStat in field
// order, total first. Rows with the same path would overwrite each other, so size() counts
// distinct paths.
std::map<std::string, PrpProfileStat> table_by_path() {
    std::map<std::string, PrpProfileStat> out;
    for (const auto& row : snapshot_prp_profile_rows()) out[row.path] = {row.total_ms, row.count};
    return out;
}

std::string read_file(const std::filesystem::path& path) {
    // Binary mode keeps the bytes as written, so the text can be compared exactly. A file that
    // cannot be opened gives an empty string, which matches none of the expected texts.
    std::ifstream in{path, std::ios::binary};
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Returns what f writes to stderr. f has to return normally: an exception would skip the second
// call and leave the capture open for later tests.
template <typename F>
std::string captured_stderr(F&& f) {
    testing::internal::CaptureStderr();
    f();
    return testing::internal::GetCapturedStderr();
}

// A scratch folder that lives as long as the object. The process id in its name keeps test
// processes running side by side apart, but two objects in one process would share the folder, so
// only one may exist at a time.
struct ProfileFolder {
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("qlt_prp_profile_" + std::to_string(::getpid()));
    ProfileFolder() {
        // Clears what an earlier process with the same id may have left behind, so each test
        // starts with an empty folder.
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
    }
    ~ProfileFolder() { std::filesystem::remove_all(path); }
};

// The exact text for a table without rows: the entries array keeps its brackets on separate lines.
constexpr const char* empty_profile = "{\n  \"root_total_ms\": 0,\n  \"entry_count\": 0,\n  \"entries\": [\n  ]\n}\n";

// Dots and slashes both separate parts, empty parts vanish, and a name with no parts left becomes
// "scope". Leading parts shared with the name of the directly enclosing scope are dropped, but the
// last part stays. So "a.b" inside "a.b.c" loses "a", keeps "b" and gives a/b/c/b. Whole parts are
// compared, which is why "xa.y" keeps its "xa" below "x".
TEST(PrpProfiler, ScopeNamesBecomePathsBelowTheOpenScopes) {
    struct Case {
        std::vector<const char*> open;  // enclosing scopes, outermost first
        const char* name;
        const char* path;
    };
    const Case cases[] = {
        {{}, "", "scope"},
        {{}, "././/", "scope"},
        {{"total"}, "..", "total/scope"},
        {{}, "..step..inner//", "step/inner"},
        {{}, "total", "total"},
        {{"evaluate_batched_contours_of_single_combo"},
         "evaluate_batched_contours_of_single_combo.build_hit_adjacency",
         "evaluate_batched_contours_of_single_combo/build_hit_adjacency"},
        {{"total", "raycasting"}, "raycasting.raycast_VF", "total/raycasting/raycast_VF"},
        {{"a"}, "a", "a/a"},
        {{"a.b.c"}, "a.b", "a/b/c/b"},
        {{"a.b"}, "a.b.c", "a/b/c"},
        {{"a.b"}, "a.x/y", "a/b/x/y"},
        {{"x.y"}, "z.w", "x/y/z/w"},
        {{"x"}, "xa.y", "x/xa/y"},
        {{"a", "b"}, "b.c", "a/b/c"},
    };
    for (const auto& c : cases) {
        // Held by pointer so that the scopes can be closed one at a time. A vector does not
        // promise to destroy its elements last to first, hence the explicit pop_back loop below.
        std::vector<std::unique_ptr<ScopedPRPProfile>> open;
        for (const char* name : c.open) open.push_back(std::make_unique<ScopedPRPProfile>(name));
        {
            // Sits in its own block so that it closes before the scopes around it do.
            const ScopedPRPProfile scope{c.name};
            EXPECT_EQ(scope.full_path(), c.path) << "name \"" << c.name << "\"";
        }
        while (!open.empty()) open.pop_back();  // innermost first
        // Every scope popped its entry: a new one is top level again.
        EXPECT_EQ(ScopedPRPProfile{"total"}.full_path(), "total");
    }
}

TEST(PrpProfiler, ClosedScopesAccumulateUnderTheirPathUntilReset) {
    reset_prp_profile_stats();
    for (int i = 0; i < 2; i++) {
        // The declaration order matters: step is destroyed first, so it closes while total is
        // still open.
        const ScopedPRPProfile total{"total"};
        const ScopedPRPProfile step{"raycasting.raycast_VF"};
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const auto rows = snapshot_prp_profile_rows();
    // Only scopes that were opened get a row. "total/raycasting" is the parent of step but has no
    // row of its own.
    ASSERT_EQ(rows.size(), 2u);
    std::map<std::string, PrpProfileRow> by_path;
    for (const auto& row : rows) by_path[row.path] = row;
    const auto& total = by_path.at("total");
    const auto& step = by_path.at("total/raycasting/raycast_VF");
    EXPECT_EQ(total.depth, 0u);
    EXPECT_EQ(total.parent, "");
    // Depth counts the slashes in the path, so the dotted name puts step two levels below total
    // although only one scope encloses it.
    EXPECT_EQ(step.depth, 2u);
    EXPECT_EQ(step.parent, "total/raycasting");
    for (const auto* row : {&total, &step}) {
        EXPECT_EQ(row->count, 2u);
        EXPECT_GE(row->total_ms, 4.0);  // two sleeps of 2 ms each
        EXPECT_DOUBLE_EQ(row->avg_ms, row->total_ms / 2.0);
    }
    EXPECT_GE(total.total_ms, step.total_ms);  // the outer scope spans the inner one

    reset_prp_profile_stats();
    EXPECT_TRUE(snapshot_prp_profile_rows().empty());
}

TEST(PrpProfiler, ScopesOfConcurrentThreadsBuildPathsFromTheirOwnStack) {
    reset_prp_profile_stats();
    // Being constexpr, rounds can be read inside the worker lambda without a capture.
    constexpr int threads = 8, rounds = 200;
    {
        const ScopedPRPProfile total{"total"};  // open on this thread only
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; t++)
            workers.emplace_back([] {
                for (int i = 0; i < rounds; i++) {
                    const ScopedPRPProfile worker{"worker"};
                    const ScopedPRPProfile step{"worker.step"};
                }
            });
        // All workers must finish before total closes and the snapshot is taken, or the exact
        // counts below would not hold.
        for (auto& w : workers) w.join();
    }
    const auto table = table_by_path();
    // Exactly three paths: total, worker and worker/step. If the workers saw the scope open on the
    // main thread, paths such as total/worker would appear instead.
    ASSERT_EQ(table.size(), 3u);
    EXPECT_EQ(table.at("total").count, 1u);
    // 8 threads times 200 rounds make 1600 calls. A single lost update between threads would lower
    // the count.
    EXPECT_EQ(table.at("worker").count, uint64_t(threads * rounds));
    EXPECT_EQ(table.at("worker/step").count, uint64_t(threads * rounds));
    reset_prp_profile_stats();
}

TEST(PrpProfiler, ProfileTextLaysOutRowsByTotalWithEscapedPaths) {
    // The rows are given out of order on purpose of the check: the expected text ranks them by
    // falling total, 12.5, 3, 1.5e-7 and 0.
    std::vector<PrpProfileRow> rows = {
        make_prp_profile_row("total/a\"b/c\\d", {1.5e-7, 4}),
        make_prp_profile_row("total", {12.5, 1}),
        make_prp_profile_row("total/a\"b", {3.0, 2}),
        make_prp_profile_row("idle", {0.0, 0}),
    };
    // Rows keep the raw path, and the parent is everything before the last slash. The quote and
    // the backslash do not split it and are escaped only when the text is formatted.
    EXPECT_EQ(rows[0].depth, 2u);
    EXPECT_EQ(rows[0].parent, "total/a\"b");
    EXPECT_EQ(rows[3].avg_ms, 0.0);  // no calls: no division
    // The derived numbers follow from a root total of 12.5: 3 / 12.5 = 0.24 and 1.5e-7 / 12.5 =
    // 1.2e-8. The averages are total over count, such as 1.5e-7 / 4 = 3.75e-8.
    const std::string expected =
        "{\n"
        "  \"root_total_ms\": 12.5,\n"
        "  \"entry_count\": 4,\n"
        "  \"entries\": [\n"
        "    {\n"
        "      \"rank\": 1,\n"
        "      \"path\": \"total\",\n"
        "      \"depth\": 0,\n"
        "      \"parent\": \"\",\n"
        "      \"total_ms\": 12.5,\n"
        "      \"count\": 1,\n"
        "      \"avg_ms\": 12.5,\n"
        "      \"ratio_to_root\": 1\n"
        "    },\n"
        "    {\n"
        "      \"rank\": 2,\n"
        "      \"path\": \"total/a\\\"b\",\n"
        "      \"depth\": 1,\n"
        "      \"parent\": \"total\",\n"
        "      \"total_ms\": 3,\n"
        "      \"count\": 2,\n"
        "      \"avg_ms\": 1.5,\n"
        "      \"ratio_to_root\": 0.24\n"
        "    },\n"
        "    {\n"
        "      \"rank\": 3,\n"
        "      \"path\": \"total/a\\\"b/c\\\\d\",\n"
        "      \"depth\": 2,\n"
        "      \"parent\": \"total/a\\\"b\",\n"
        "      \"total_ms\": 1.5e-07,\n"
        "      \"count\": 4,\n"
        "      \"avg_ms\": 3.75e-08,\n"
        "      \"ratio_to_root\": 1.2e-08\n"
        "    },\n"
        "    {\n"
        "      \"rank\": 4,\n"
        "      \"path\": \"idle\",\n"
        "      \"depth\": 0,\n"
        "      \"parent\": \"\",\n"
        "      \"total_ms\": 0,\n"
        "      \"count\": 0,\n"
        "      \"avg_ms\": 0,\n"
        "      \"ratio_to_root\": 0\n"
        "    }\n"
        "  ]\n"
        "}\n";
    EXPECT_EQ(format_prp_profile_json(rows), expected);

    // Totals too small to divide by leave every ratio at 0.
    const std::string tiny = format_prp_profile_json({make_prp_profile_row("total", {1e-13, 1})});
    EXPECT_NE(tiny.find("\"root_total_ms\": 1e-13,"), std::string::npos);
    // The only row is the root itself, so a plain division would give 1. The 0 shows that the
    // division was skipped.
    EXPECT_NE(tiny.find("\"ratio_to_root\": 0\n"), std::string::npos);
    EXPECT_EQ(format_prp_profile_json({}), empty_profile);
}

TEST(PrpProfiler, EscapingAndNumbersKeepTheFileValidJson) {
    EXPECT_EQ(escape_json_string("a\tb\nc\rd\"e\\f"), "a\\tb\\nc\\rd\\\"e\\\\f");
    // The length is passed explicitly because the text contains a zero byte, at which a plain C
    // string would end after two characters.
    EXPECT_EQ(escape_json_string(std::string("\x01\x1f\x00x", 4)), "\\u0001\\u001f\\u0000x");
    // The byte 0x7f, bytes above it that form UTF-8 characters, and slashes need no escape in JSON
    // and must come through unchanged.
    const std::string kept = "\x7f\xc3\xa9/.";
    EXPECT_EQ(escape_json_string(kept), kept);
    // Numbers are written with up to six significant digits.
    EXPECT_EQ(json_number(1.5e-7), "1.5e-07");
    // JSON has no literal for NaN or infinity. NaN becomes 0, and the infinities become the
    // largest double cut to six digits, which is slightly below the real maximum and so still
    // parses as a finite number.
    EXPECT_EQ(json_number(std::numeric_limits<double>::quiet_NaN()), "0");
    EXPECT_EQ(json_number(std::numeric_limits<double>::infinity()), "1.79769e+308");
    EXPECT_EQ(json_number(-std::numeric_limits<double>::infinity()), "-1.79769e+308");

    // Any names and values parse back: control bytes, quotes, non-finite totals.
    const std::string name = std::string("scope\x02\"\\\n\x1b", 7);
    const std::vector<PrpProfileRow> rows{make_prp_profile_row("total", {std::numeric_limits<double>::infinity(), 1}),
                                          make_prp_profile_row("total/" + name, {std::nan(""), 2})};
    const std::string text = format_prp_profile_json(rows);
    simdjson::dom::parser parser;
    // The parser owns the parsed document, so it must outlive the elements and string views taken
    // from it. Invalid JSON makes the conversion to an element throw, which fails the test.
    const simdjson::dom::element doc = parser.parse(text);
    EXPECT_EQ(int64_t(doc["entry_count"]), 2);
    EXPECT_EQ(double(doc["root_total_ms"]), 1.79769e+308);
    bool found = false;
    for (const simdjson::dom::element row : simdjson::dom::array(doc["entries"])) {
        // The parsed path is compared with the raw name, so the escapes must decode to the
        // original bytes.
        if (std::string_view(row["path"]) != "total/" + name) continue;
        found = true;
        EXPECT_EQ(double(row["total_ms"]), 0.0);
        EXPECT_EQ(std::string_view(row["parent"]), "total");
    }
    // Without this check the test would pass even if no row matched and the loop body checked
    // nothing.
    EXPECT_TRUE(found);
}

TEST(PrpProfiler, DumpWritesTheTableAndCreatesMissingFolders) {
    const ProfileFolder folder;
    reset_prp_profile_stats();
    // Neither "a" nor "b" exists yet, so the dump has to create both levels.
    const auto empty_file = folder.path / "a" / "b" / "empty.json";
    dump_prp_profile_stats_to_json(empty_file.string());
    EXPECT_EQ(read_file(empty_file), empty_profile);

    { const ScopedPRPProfile total{"total"}; }
    { const ScopedPRPProfile step{"step"}; }
    // Taken before the dump, so the file can be compared with the same timings. No scope may close
    // in between, or the two texts would differ.
    const auto before = snapshot_prp_profile_rows();
    const auto file = folder.path / "profile.json";
    // The temporary stream closes at the end of this statement, so its text is written out before
    // the dump opens the same file.
    std::ofstream{file} << "an older, longer profile that the dump must truncate\n";
    const std::string log = captured_stderr([&] { dump_prp_profile_stats_to_json(file.string()); });
    EXPECT_NE(log.find("[PRP] Profile JSON exported: " + file.string()), std::string::npos) << log;
    EXPECT_EQ(read_file(file), format_prp_profile_json(before));
    EXPECT_EQ(table_by_path().size(), 2u);  // the dump leaves the table as it was
    reset_prp_profile_stats();
}

TEST(PrpProfiler, DumpIntoTheDebugFolderOrTheWorkingDirectory) {
    const ProfileFolder folder;
    const auto previous = std::filesystem::current_path();
    // The working directory belongs to the whole process. It is restored below, before the scratch
    // folder is deleted, and the check in between is an EXPECT, which does not leave the test
    // early.
    std::filesystem::current_path(folder.path);
    reset_prp_profile_stats();
    EXPECT_EQ(prp_profile_file_path(prp_profile_cpu_stem), "ResearchLog/Tmp/prp_profile_latest_cpu.json");
    dump_prp_profile_stats_to_json(prp_profile_file_path(prp_profile_cpu_stem));
    // A bare file name has no parent folder, so there is none to create and the file lands in the
    // working directory.
    dump_prp_profile_stats_to_json("prp_profile_latest_gpu.json");
    std::filesystem::current_path(previous);
    // The scratch path is absolute, so reading still works after the working directory has been
    // restored.
    EXPECT_EQ(read_file(folder.path / "ResearchLog" / "Tmp" / "prp_profile_latest_cpu.json"), empty_profile);
    EXPECT_EQ(read_file(folder.path / "prp_profile_latest_gpu.json"), empty_profile);
}

// Covers three stages of failure: the file cannot be opened, its folder cannot be created, and the
// writing itself fails. Each must end in a warning on stderr and not in an exception.
TEST(PrpProfiler, FailedDumpsWarnAndNeverThrow) {
    const ProfileFolder folder;
    // Used below as if it were a folder. A path that leads through a regular file cannot be
    // created.
    std::ofstream{folder.path / "plain_file"} << "x";
    struct Case {
        std::string path;
        std::string warning;
    };
    const std::string unopenable = folder.path.string();  // a folder cannot be opened as a file
    const std::string under_file = (folder.path / "plain_file" / "profile.json").string();
    // /dev/full is a Linux device that opens normally but refuses written data as if the disk were
    // full, so the error shows only once the text is written out.
    const Case cases[] = {
        {unopenable, "Failed to open PRP profile JSON file: " + unopenable},
        {under_file, "Failed to export PRP profile JSON (" + under_file + "): "},
        {"/dev/full", "Failed to export PRP profile JSON (/dev/full): the file could not be written"},
    };
    reset_prp_profile_stats();
    { const ScopedPRPProfile total{"total"}; }
    for (const auto& c : cases) {
        std::string log;
        EXPECT_NO_THROW(log = captured_stderr([&] { dump_prp_profile_stats_to_json(c.path); }));
        EXPECT_NE(log.find(c.warning), std::string::npos) << log;
        // The success message contains "exported" while the warnings say "export", so this search
        // finds only a false report of success.
        EXPECT_EQ(log.find("exported"), std::string::npos) << log;
    }
    // Failed dumps leave the table as it was, with its single row for total.
    EXPECT_EQ(table_by_path().size(), 1u);
    reset_prp_profile_stats();
}

}  // namespace
}  // namespace qlt
