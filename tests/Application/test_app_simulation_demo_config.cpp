/*
 * Runs read_scene_json on small scene files written to a temporary folder and checks its three
 * outputs: the live SceneParams, the WorldData objects passed to the callback, and the text logged
 * to stderr. The SceneJson fixture creates the folders and registers fresh settings before each
 * test, and its load helpers capture the log and collect the objects. Two parameterised suites
 * cover the settings keys and the shell materials, one table entry per test. Further tests cover
 * file lookup, refused files, pin requests and loading two files in a row. Settings persist
 * between loads within a test, so tests that load repeatedly reset the values they compare.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "Application/app_simulation_demo_config.h"
#include "Solver/SimulationCore/scene_params.h"

using namespace qlt;
using Initializer::WorldData;
using Material::MaterialType;
namespace fs = std::filesystem;

namespace {

// A private resource root with one triangle mesh in InputMesh/, a fresh live
// SceneParams, and the objects the loader hands over.
class SceneJson : public testing::Test {
protected:
    void SetUp() override {
        // CTest runs tests as parallel processes: the folder is per process.
        root = fs::temp_directory_path() / ("qlt_scene_json_" + std::to_string(::getpid()));
        // A folder left by an earlier process with the same id would otherwise add its files to
        // the lookups.
        fs::remove_all(root);
        // Creates root and Scenes on the way; sub is there for the nested lookup case.
        fs::create_directories(root / "Scenes" / "sub");
        fs::create_directories(root / "InputMesh");
        // A unit square of two triangles that share the edge between vertices 2 and 3 in the
        // file's 1-based numbering: 4 vertices and 3 + 3 - 1 = 5 edges. Later tests rely on both
        // counts and on the vertex order.
        write(root / "InputMesh" / "cloth.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nv 1 1 0\nf 1 2 3\nf 2 4 3\n");
        // Both end in a slash because file names are appended to them directly, as the expected
        // log messages also do.
        folders = {(root / "Scenes").string() + "/", (root / "InputMesh").string() + "/"};
        params = std::make_shared<SceneParams>();
        // Registers the settings that the loader will write to. This has to come before any load,
        // since the loader throws without live settings.
        set_scene_params_ptr(params);
    }
    // Also runs after a failed assertion, so a failing test leaves no folder behind.
    void TearDown() override { fs::remove_all(root); }

    // The temporary stream is destroyed at the end of the statement, so the file is flushed and
    // closed before a load reads it. An existing file is overwritten, which lets a test reuse
    // scene.json; the parent folder must exist.
    static void write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

    // Loads `json` written as Scenes/<name>; returns the log text.
    std::string load(const std::string& json, const std::string& name = "scene.json") {
        // The file is written under Scenes, but just its name is passed on, so the loader has to
        // find it through the folders.
        write(root / "Scenes" / name, json);
        return load_path(name);
    }
    // Loads a path as given and returns what was logged. Objects are cleared first, so they belong
    // to the latest load, while params keeps its values. If the loader throws, the capture is not
    // ended, so tests that expect an exception call read_scene_json themselves.
    std::string load_path(const std::string& json_path) {
        objects.clear();
        testing::internal::CaptureStderr();
        read_scene_json([this](const WorldData& w) { objects.push_back(w); }, json_path, folders);
        return testing::internal::GetCapturedStderr();
    }
    // Builds a scene with one cloth.obj shell and puts extra, if any, after the mesh path. The
    // comma is added just when extra is non-empty, because the parser refuses a trailing one. For
    // example, an extra of "scale": 2 gives a shell with the two keys relative_path and scale.
    std::string shell(const std::string& extra) const {
        return R"({"shells": [{"relative_path": "cloth.obj")" + (extra.empty() ? "" : ", " + extra) + "}]}";
    }

    fs::path root;
    SceneResourceFolders folders;
    // Keeps the registered settings alive; one test resets it to take them away from the loader.
    std::shared_ptr<SceneParams> params;
    // Copies of the objects handed over by the latest load, in callback order.
    std::vector<WorldData> objects;
};

// A case-sensitive substring test, so expected texts may be fragments of a longer line. An empty
// text is found in any log.
bool contains(const std::string& log, const std::string& text) { return log.find(text) != std::string::npos; }

// One settings scenario: the whole scene file, the checks on the settings after loading, and the
// log fragments it must produce.
struct ParamCase {
    const char* name;
    const char* json;
    std::function<void(const SceneParams&)> check;
    std::vector<std::string> logs;  // each must appear
};

class SceneParamsFromJson : public SceneJson, public testing::WithParamInterface<ParamCase> {};

TEST_P(SceneParamsFromJson, Apply) {
    const ParamCase& c = GetParam();
    const std::string log = load(c.json);
    c.check(*params);
    for (const auto& text : c.logs) EXPECT_TRUE(contains(log, text)) << "missing log: " << text << "\nlog:\n" << log;
    // The scene files in this table name no shells, so nothing may reach the callback.
    EXPECT_TRUE(objects.empty());
}

// Untouched settings to compare with, so that a case can say "unchanged" without repeating the
// default's value.
const SceneParams defaults{};

// The last argument names each test after its case. GoogleTest requires these names to be unique
// and made of letters, digits and underscores, which binds ParamCase::name.
INSTANTIATE_TEST_SUITE_P(
    SceneJson, SceneParamsFromJson,
    testing::Values(
        ParamCase{"empty_object", "{}",
                  [](const SceneParams& p) {
                      // These switches are expected on although the file names none of them.
                      EXPECT_TRUE(p.print_pcg_info && p.print_collision_info && p.use_ccd_linesearch);
                      EXPECT_EQ(p.nonlinear_iter_count, defaults.nonlinear_iter_count);
                      EXPECT_EQ(p.implicit_dt, defaults.implicit_dt);
                  },
                  {}},
        ParamCase{"every_key",
                  R"({"scene_id": 7, "use_floor": false, "use_gpu": false, "use_self_collision": false,
                      "use_ccd_linesearch": false, "use_global_ccd": false, "use_energy_linesearch": true,
                      "implicit_dt": 0.005, "stiffness_collision": 1e5, "stiffness_dirichlet": 2,
                      "load_state_frame": 12, "nonlinear_iter_count": 3, "pcg_iter_count": 250,
                      "gravity": [0, -1.5, 2], "contact_energy_type": 0})",
                  [](const SceneParams& p) {
                      EXPECT_EQ(p.scene_id, 7u);
                      EXPECT_FALSE(p.use_floor || p.use_gpu || p.use_self_collision || p.use_global_ccd);
                      // The false from the file survives because the rule that forces this switch
                      // on does not apply: contact_energy_type is 0, and floor and self-collision
                      // are both off.
                      EXPECT_FALSE(p.use_ccd_linesearch);
                      EXPECT_TRUE(p.use_energy_linesearch);
                      // Compared exactly: the number parsed from the file must round to the same
                      // float as the literal.
                      EXPECT_EQ(p.implicit_dt, 0.005f);
                      EXPECT_EQ(p.dt, defaults.dt) << "dt is not derived here";
                      EXPECT_EQ(p.stiffness_collision, 1e5f);
                      EXPECT_EQ(p.stiffness_dirichlet, 2.0f);
                      EXPECT_EQ(p.load_state_frame, 12u);
                      EXPECT_EQ(p.nonlinear_iter_count, 3u);
                      EXPECT_EQ(p.pcg_iter_count, 250u);
                      EXPECT_EQ(p.gravity.y, -1.5f);
                      EXPECT_EQ(p.gravity.z, 2.0f);
                      EXPECT_EQ(p.contact_energy_type, 0u);
                  },
                  {}},
        ParamCase{"forced_settings_are_logged",
                  R"({"print_pcg_info": false, "print_collision_info": false, "use_ccd_linesearch": false,
                      "use_floor": true})",
                  [](const SceneParams& p) {
                      // The file asks for false three times and gets true each time. It leaves
                      // contact_energy_type at its default, so this case also relies on that
                      // default being 1. The two ccd_rule cases further down each remove one
                      // condition of the rule and expect false to stay.
                      EXPECT_TRUE(p.print_pcg_info && p.print_collision_info);
                      EXPECT_TRUE(p.use_ccd_linesearch);
                  },
                  {"print_pcg_info and print_collision_info are always on for scene files.",
                   "use_ccd_linesearch is forced on by contact_energy_type 1 with floor or self-collision contact."}},
        ParamCase{"wrong_kinds_are_ignored",
                  R"({"contact_energy_type": 1.0, "scene_id": -2, "nonlinear_iter_count": 3.0, "use_floor": 0,
                      "implicit_dt": "fast", "gravity": [1, 2]})",
                  [](const SceneParams& p) {
                      // 1.0 is refused for its kind even though its value is whole; the count 3.0
                      // below is treated the same way.
                      EXPECT_EQ(p.contact_energy_type, defaults.contact_energy_type);
                      // -2 is an integer, so it passes the kind check and fails the range check,
                      // which explains the different wording of its message.
                      EXPECT_EQ(p.scene_id, 0u);
                      EXPECT_EQ(p.nonlinear_iter_count, defaults.nonlinear_iter_count);
                      // The number 0 is not taken as false, so the floor stays on.
                      EXPECT_TRUE(p.use_floor);
                      EXPECT_EQ(p.implicit_dt, defaults.implicit_dt);
                      // Two elements are too few, and the array is dropped as a whole rather than
                      // applied in part.
                      EXPECT_EQ(p.gravity.y, defaults.gravity.y);
                  },
                  {"contact_energy_type is not an integer; ignored.", "scene_id = -2 is ignored",
                   "nonlinear_iter_count is not an integer; ignored.", "use_floor is not true or false; ignored.",
                   "implicit_dt is not a number; ignored.", "gravity is not an array of three elements; ignored."}},
        ParamCase{"senseless_values_are_not_applied",
                  R"({"implicit_dt": -0.01, "pcg_iter_count": -1, "load_state_frame": 4294967296,
                      "stiffness_collision": 0, "stiffness_dirichlet": 1e39, "nonlinear_iter_count": 18446744073709551615})",
                  [](const SceneParams& p) {
                      EXPECT_EQ(p.implicit_dt, defaults.implicit_dt);
                      EXPECT_EQ(p.pcg_iter_count, defaults.pcg_iter_count);
                      // 4294967296 is 2^32, one more than a 32-bit count can hold. Cut to 32 bits
                      // it would also give 0, so the expected log line is what shows that the
                      // value was refused.
                      EXPECT_EQ(p.load_state_frame, 0u);
                      EXPECT_EQ(p.stiffness_collision, defaults.stiffness_collision);
                      // 1e39 is a valid double but exceeds the largest float, about 3.4e38. It
                      // becomes infinity on conversion, which is why the message reports inf.
                      EXPECT_EQ(p.stiffness_dirichlet, defaults.stiffness_dirichlet);
                      // 18446744073709551615 is 2^64 - 1, which fits an unsigned 64-bit integer
                      // but no signed one, so it tests the range check beyond the signed range.
                      EXPECT_EQ(p.nonlinear_iter_count, defaults.nonlinear_iter_count);
                  },
                  {"implicit_dt = -0.01 is ignored: must be positive and finite.",
                   "pcg_iter_count = -1 is ignored: must be a count from 0 to 4294967295.",
                   "load_state_frame = 4294967296 is ignored", "stiffness_collision = 0 is ignored",
                   "stiffness_dirichlet = inf is ignored", "nonlinear_iter_count = 18446744073709551615 is ignored"}},
        ParamCase{"gravity_elements_of_other_kinds_take_zero", R"({"gravity": [4, "x", -3, 99]})",
                  [](const SceneParams& p) {
                      // Four elements are accepted and the 99 is ignored. An element of the wrong
                      // kind becomes 0 instead of keeping the default component, unlike the array
                      // that is too short, which changes nothing.
                      EXPECT_EQ(p.gravity.x, 4.0f);
                      EXPECT_EQ(p.gravity.y, 0.0f);
                      EXPECT_EQ(p.gravity.z, -3.0f);
                  },
                  {}},
        ParamCase{"first_duplicate_wins", R"({"pcg_iter_count": 5, "pcg_iter_count": 9, "use_gpu": false, "use_gpu": true})",
                  [](const SceneParams& p) {
                      // The first value, 5, is kept and the later 9 ignored; the same goes for the
                      // switch, which stays false.
                      EXPECT_EQ(p.pcg_iter_count, 5u);
                      EXPECT_FALSE(p.use_gpu);
                  },
                  {}},
        ParamCase{"ccd_rule_needs_contact_energy_type_1",
                  R"({"use_ccd_linesearch": false, "contact_energy_type": 0})",
                  [](const SceneParams& p) { EXPECT_FALSE(p.use_ccd_linesearch); }, {}},
        ParamCase{"ccd_rule_needs_floor_or_self_collision",
                  R"({"use_ccd_linesearch": false, "use_floor": false, "use_self_collision": false})",
                  [](const SceneParams& p) { EXPECT_FALSE(p.use_ccd_linesearch); }, {}},
        ParamCase{"root_array_only_forces", R"([{"pcg_iter_count": 5}])",
                  [](const SceneParams& p) {
                      // Settings are read from a root object, so the object inside the array has
                      // no effect, while the forced switches are still expected on.
                      EXPECT_EQ(p.pcg_iter_count, defaults.pcg_iter_count);
                      EXPECT_TRUE(p.print_pcg_info);
                  },
                  {}}),
    [](const testing::TestParamInfo<ParamCase>& info) { return std::string(info.param.name); });

TEST_F(SceneJson, UnreadableFilesChangeNothing) {
    // Neither value is what a load would leave: 42 would show a reset to defaults, and the false
    // below would show that the forced settings had been applied to a file that was not read.
    params->pcg_iter_count = 42;
    params->print_pcg_info = false;
    // The log must name the path as given. For a missing file it also lists the places checked; a
    // bare file name has two of them, the current folder and the scenes folder.
    struct Case {
        std::string json_path, file_text, log;
    } cases[] = {
        {"missing.json", "", "Cannot find json file at provided path 'missing.json' (checked 'missing.json', '" +
                                 folders.scenes + "missing.json'), using default scene params"},
        {"bad.json", "{\"pcg_iter_count\": 5,}", "Cannot parse json file: bad.json, using default scene params"},
        {"empty.json", "", "Cannot parse json file: empty.json, using default scene params"},
        {"comment.json", "// no comments\n{}", "Cannot parse json file: comment.json, using default scene params"},
    };
    for (const auto& c : cases) {
        // missing.json is left unwritten. The others exist but fail to parse: a trailing comma, an
        // empty file and a comment.
        if (c.json_path != "missing.json") write(root / "Scenes" / c.json_path, c.file_text);
        EXPECT_TRUE(contains(load_path(c.json_path), c.log)) << c.json_path;
        EXPECT_EQ(params->pcg_iter_count, 42u);
        EXPECT_FALSE(params->print_pcg_info);
    }
    // A folder of the scene's name is not a scene file.
    fs::create_directories(root / "Scenes" / "dir.json");
    // The folder exists at the looked-up path, so a plain existence test would accept it; the
    // expected answer is "cannot find".
    EXPECT_TRUE(contains(load_path("dir.json"), "Cannot find json file at provided path 'dir.json'"));
}

namespace {
// Runs f with the current folder set to `folder`, then restores it.
template <typename F>
void in_folder(const fs::path& folder, F&& f) {
    // The current folder belongs to the whole process, so it is saved before the change. It is put
    // back after f returns, so f has to return normally; a failed EXPECT inside f does that.
    const fs::path previous = fs::current_path();
    fs::current_path(folder);
    f();
    fs::current_path(previous);
}
}  // namespace

// Each file holds a different pcg_iter_count, so the count found after a load tells which file was
// read.
TEST_F(SceneJson, SceneFileIsLookedUpInTheCurrentFolderThenTheScenesFolder) {
    write(root / "Scenes" / "sub" / "nested.json", R"({"pcg_iter_count": 1})");
    write(root / "Scenes" / "flat.json", R"({"pcg_iter_count": 2})");
    write(root / "outside.json", R"({"pcg_iter_count": 3})");
    fs::create_directories(root / "work" / "sub");
    // The same name exists under Scenes with count 2, so a result of 4 proves that the current
    // folder takes precedence.
    write(root / "work" / "flat.json", R"({"pcg_iter_count": 4})");
    write(root / "work" / "sub" / "local.json", R"({"pcg_iter_count": 5})");
    struct Case {
        std::string path;
        uint32_t count;
    } cases[] = {
        {"flat.json", 4},                               // the current folder comes first
        {"sub/local.json", 5},                          // with its folders
        {"./sub/local.json", 5},
        {"../outside.json", 3},
        {"sub/nested.json", 1},                         // then the whole text under the scenes folder
        {"elsewhere/flat.json", 2},                     // then its file name there
        {(root / "outside.json").string(), 3},          // an absolute path that exists
        {(root / "nope" / "flat.json").string(), 2},    // a missing absolute one falls back by name
    };
    in_folder(root / "work", [&] {
        for (const auto& c : cases) {
            // No file here holds 0, so a count left over from the case before cannot pass for a
            // successful load.
            params->pcg_iter_count = 0;
            load_path(c.path);
            EXPECT_EQ(params->pcg_iter_count, c.count) << c.path;
        }
        // A path with a folder part has three candidates: as given, whole under the scenes folder,
        // and its bare file name there. The message must list them in that order.
        const std::string log = load_path("sub/missing.json");
        EXPECT_TRUE(contains(log, "Cannot find json file at provided path 'sub/missing.json' (checked "
                                  "'sub/missing.json', '" + folders.scenes + "sub/missing.json', '" + folders.scenes +
                                  "missing.json'), using default scene params"))
            << log;
        // A NUL would end the name early for the file system: it names no file.
        params->pcg_iter_count = 0;
        // The explicit length is needed because the constructor for C strings would stop at the
        // NUL: 9 characters of flat.json, the NUL and 4 of .txt make 14.
        const std::string nul = load_path(std::string("flat.json\0.txt", 14));
        // A flat.json with count 4 lies in the current folder, so a name cut off at the NUL would
        // have loaded it and left 4 here.
        EXPECT_EQ(params->pcg_iter_count, 0u);
        EXPECT_TRUE(contains(nul, "(checked nothing: the path holds a NUL character), using default scene params"))
            << nul;
    });
}

// The vertex count identifies the mesh file that was chosen: 3 in the current folder, 4 in the
// mesh folder and 5 beside the scene file.
TEST_F(SceneJson, MeshRelativePathsAreLookedUpInTheCurrentFolderThenTheMeshFolderThenTheSceneFolder) {
    fs::create_directories(root / "work" / "meshes");
    fs::create_directories(root / "InputMesh" / "meshes");
    fs::create_directories(root / "Scenes" / "meshes");
    // Three vertices here against the four of the mesh folder's cloth.obj.
    write(root / "work" / "meshes" / "cloth.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
    // Shares its relative path with the three-vertex file above, so the first shell shows which
    // folder wins.
    write(root / "InputMesh" / "meshes" / "cloth.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nv 1 1 0\nf 1 2 3\nf 2 4 3\n");
    // Only beside the scene file: five vertices.
    write(root / "Scenes" / "meshes" / "near.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nv 1 1 0\nv 2 1 0\nf 1 2 3\nf 2 4 3\nf 2 5 4\n");
    // The load runs inside the changed folder because relative mesh paths are resolved while the
    // scene is being read. The scene file itself is still written under Scenes.
    in_folder(root / "work", [&] {
        load(R"({"shells": [{"relative_path": "meshes/cloth.obj"}, {"relative_path": "cloth.obj"},
                            {"relative_path": "meshes/near.obj"}, {"absolute_path": "meshes/near.obj"}]})");
    });
    // Fatal on a mismatch, since the lines below index all four objects.
    ASSERT_EQ(objects.size(), 4u);
    EXPECT_EQ(objects[0].mesh.vertices.size(), 3u) << "the current folder's file wins";
    EXPECT_EQ(objects[1].mesh.vertices.size(), 4u) << "found in the mesh folder only";
    EXPECT_EQ(objects[2].mesh.vertices.size(), 5u) << "found beside the scene file only";
    EXPECT_EQ(objects[3].mesh.vertices.size(), 5u) << "a relative absolute_path too";
}

// A shell whose mesh is found nowhere refuses the whole file: the message
// names the file, the shell and every path tried; no object is handed over
// and the settings the file named stay as they were.
TEST_F(SceneJson, AMeshFoundNowhereRefusesTheWholeFile) {
    const std::string scene = (root / "Scenes" / "scene.json").string();
    // Without a trailing slash: the expected message adds one before the mesh name.
    const std::string scene_folder = (root / "Scenes").string();
    struct Case {
        const char* shell;
        std::string message;
    };
    // The bad shell is second in the file, so messages say shells[1], followed by the model name
    // when there is one. A relative path is tried in three places, an absolute one just as
    // written, and a shell without any path gets a message of its own.
    const Case cases[] = {
        {R"({"relative_path": "none.obj", "model_name": "sheet"})",
         "Scene file '" + scene + "': shells[1] ('sheet'): no mesh file found (checked 'none.obj', '" +
             folders.meshes + "none.obj', '" + scene_folder + "/none.obj')."},
        {R"({"absolute_path": "/nonexistent/x.obj"})",
         "Scene file '" + scene + "': shells[1]: no mesh file found (checked '/nonexistent/x.obj')."},
        {R"({"model_name": "bare"})",
         "Scene file '" + scene + "': shells[1] ('bare') names no mesh file: it needs 'absolute_path' or "
                                  "'relative_path'."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shell);
        // Differs from the 7 in the file, so an applied setting would show.
        params->pcg_iter_count = 100;
        objects.clear();
        // The first shell is usable. If objects were handed over as they were read, it would reach
        // the callback before the bad one was noticed.
        write(root / "Scenes" / "scene.json",
              std::string(R"({"pcg_iter_count": 7, "shells": [{"relative_path": "cloth.obj"}, )") + c.shell + "]}");
        try {
            // Called directly instead of through load_path, whose stderr capture would stay open
            // after the throw. The scene is given by its full path, which the message must repeat.
            read_scene_json([this](const WorldData& w) { objects.push_back(w); }, scene, folders);
            ADD_FAILURE() << "the file was accepted";
        } catch (const std::runtime_error& e) {
            // The whole message is compared, which is why the exception is caught here instead of
            // being tested with EXPECT_THROW.
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        EXPECT_TRUE(objects.empty());
        EXPECT_EQ(params->pcg_iter_count, 100u);
    }
}

TEST_F(SceneJson, WithoutLiveParametersTheLoaderThrows) {
    // Drops the fixture's reference. The test expects this to be enough for the loader to find no
    // settings, so the registration must not keep them alive.
    params.reset();
    // The file is valid, which leaves the missing settings as the reason to throw.
    write(root / "Scenes" / "scene.json", "{}");
    EXPECT_THROW(read_scene_json([](const WorldData&) {}, "scene.json", folders), std::runtime_error);
}

TEST_F(SceneJson, ShellTransformAndName) {
    // The single number for scale stands for all three axes, checked through scale.y below.
    load(shell(R"("translation": [1, 2, 3], "rotation": [0.5, 0, 0], "scale": 2)"));
    ASSERT_EQ(objects.size(), 1u);
    const WorldData& w = objects[0];
    // Without a model_name the object is called after its mesh file.
    EXPECT_EQ(w.model_name, "cloth.obj");
    EXPECT_EQ(w.mesh.vertices.size(), 4u);
    EXPECT_EQ(w.mesh.edges.size(), 5u);
    EXPECT_EQ(w.translation.z, 3.0f);
    EXPECT_EQ(w.rotation.x, 0.5f);
    EXPECT_EQ(w.scale.y, 2.0f);
    // The shell names no material, and Cloth is the fallback.
    EXPECT_EQ(w.material_type, MaterialType::Cloth);
    EXPECT_EQ(w.registration_id, 0xFFFFFFFFu);

    // Elements are handled differently per case: the null in scale leaves that axis at 1, whereas
    // 1e39 overflows float and discards the whole translation, including its valid 1 and 2.
    load(shell(R"("model_name": "sheet", "scale": [2, null, 3], "translation": [1, 2, 1e39])"));
    EXPECT_EQ(objects[0].model_name, "sheet");
    EXPECT_EQ(objects[0].scale.x, 2.0f);
    EXPECT_EQ(objects[0].scale.y, 1.0f);
    EXPECT_EQ(objects[0].scale.z, 3.0f);
    EXPECT_EQ(objects[0].translation.x, 0.0f) << "a non-finite component rejects the whole vector";

    // A zero scale would flatten the mesh, so it is refused with a message and the scale stays 1.
    const std::string log = load(shell(R"("scale": 0)"));
    EXPECT_EQ(objects[0].scale.x, 1.0f);
    EXPECT_TRUE(contains(log, "shells[0].scale = 0 is ignored: must be non-zero and finite."));

    const std::string abs = (root / "InputMesh" / "cloth.obj").string();
    // The relative path leads nowhere and would refuse the file if it were needed, so one loaded
    // object shows that the absolute path was enough.
    load(R"({"shells": [{"absolute_path": ")" + abs + R"(", "relative_path": "missing.obj"}]})");
    EXPECT_EQ(objects.size(), 1u) << "an existing absolute path wins";
}

// A shell that is not an object, or whose mesh file is found but cannot be read as a mesh, is
// skipped. This differs from a mesh that is found nowhere, which refuses the whole file.
TEST_F(SceneJson, UnusableShellsAreSkippedAndTheRestLoadInOrder) {
    // The face refers to vertices 2 and 3, but the file defines one vertex.
    write(root / "InputMesh" / "broken.obj", "v 0 0 0\nf 1 2 3\n");
    // In the third shell, absolute_path has the wrong kind, so the lookup moves on to
    // relative_path and reaches the broken mesh.
    const std::string log = load(R"({"shells": [
        {"relative_path": "cloth.obj", "model_name": "a"},
        7,
        {"absolute_path": 5, "relative_path": "broken.obj"},
        {"relative_path": "cloth.obj", "model_name": "b"}]})");
    ASSERT_EQ(objects.size(), 2u);
    EXPECT_EQ(objects[0].model_name, "a");
    EXPECT_EQ(objects[1].model_name, "b");
    // The index counts every entry of the array, skipped ones included: the broken mesh is entry 2
    // although one object was accepted before it.
    EXPECT_TRUE(contains(log, "shells[2].shell skipped: OBJ file '" + folders.meshes + "broken.obj'"));
}

// One material scenario: the keys added to a cloth.obj shell, the checks on the resulting object,
// and one expected log fragment.
struct MaterialCase {
    const char* name;
    const char* extra;  // shell keys after the mesh path
    std::function<void(const WorldData&)> check;
    const char* log;  // empty: none expected
};

class ShellMaterials : public SceneJson, public testing::WithParamInterface<MaterialCase> {};

TEST_P(ShellMaterials, Build) {
    const MaterialCase& c = GetParam();
    const std::string log = load(shell(c.extra));
    // Fatal, because the check reads objects[0]; the log is printed to show why the shell was
    // dropped.
    ASSERT_EQ(objects.size(), 1u) << log;
    c.check(objects[0]);
    // An empty log field skips the comparison, so such a case says nothing about what was logged.
    if (*c.log) {
        EXPECT_TRUE(contains(log, c.log)) << "missing log: " << c.log << "\nlog:\n" << log;
    }
}

INSTANTIATE_TEST_SUITE_P(
    SceneJson, ShellMaterials,
    testing::Values(
        MaterialCase{"cloth_every_key",
                     R"("material": {"type": "Cloth", "thickness": 0.002, "youngs_modulus": 5e5, "poisson_ratio": 0.3,
                        "area_bending_stiffness": 0.1, "mass": 2, "density": 500, "d_hat": 0.004,
                        "contact_offset": 0.001, "friction_mu": 0.2, "stretch_model": "Spring",
                        "bending_model": "QuadraticBending"})",
                     [](const WorldData& w) {
                         // std::get throws if the variant holds another material, so this line
                         // also tests the kind that was built. The other cases use it in the same
                         // way.
                         const auto& m = std::get<Initializer::ClothMaterial>(w.physics_material);
                         EXPECT_EQ(m.thickness, 0.002f);
                         EXPECT_EQ(m.youngs_modulus, 5e5f);
                         EXPECT_EQ(m.poisson_ratio, 0.3f);
                         EXPECT_EQ(m.area_bending_stiffness, 0.1f);
                         EXPECT_EQ(m.mass, 2.0f);
                         EXPECT_EQ(m.density, 500.0f);
                         EXPECT_EQ(m.d_hat, 0.004f);
                         EXPECT_EQ(m.contact_offset, 0.001f);
                         EXPECT_EQ(m.friction_mu, 0.2f);
                         EXPECT_EQ(m.stretch_model, Material::ConstitutiveStretchModelCloth::Spring);
                         EXPECT_EQ(m.bending_model, Material::ConstitutiveBendingModelCloth::QuadraticBending);
                         EXPECT_TRUE(m.is_shell);
                         EXPECT_EQ(w.material_type, MaterialType::Cloth);
                     },
                     ""},
        MaterialCase{"first_duplicate_and_bad_values",
                     R"("material": {"d_hat": 0.01, "d_hat": 0.02, "poisson_ratio": 0.5, "density": -1,
                        "thickness": "thin", "stretch_model": "spring"})",
                     [](const WorldData& w) {
                         const auto& m = std::get<Initializer::ClothMaterial>(w.physics_material);
                         // The first d_hat, 0.01, is kept. The remaining keys in this case are
                         // unusable, and each falls back to its own default without affecting the
                         // others.
                         EXPECT_EQ(m.d_hat, 0.01f);
                         // 0.5 is the excluded upper bound of the allowed range, so the default
                         // 0.35 stays.
                         EXPECT_EQ(m.poisson_ratio, 0.35f);
                         EXPECT_EQ(m.density, 1000.0f);
                         EXPECT_EQ(m.thickness, 0.001f);
                         // Model names are case-sensitive: "spring" does not match Spring, and the
                         // default model stays.
                         EXPECT_EQ(m.stretch_model, Material::ConstitutiveStretchModelCloth::FEM_BW98);
                     },
                     "shells[0].material.poisson_ratio = 0.5 is ignored: must lie strictly between -1 and 0.5."},
        MaterialCase{"rod_from_first_object_of_an_array",
                     R"("material": [3, {"type": "Rod", "radius": 0.01, "bending_stiffness": 5, "model": "Empty"}])",
                     [](const WorldData& w) {
                         // The array's leading 3 is passed over and the first object in it is
                         // used.
                         const auto& m = std::get<Initializer::RodMaterial>(w.physics_material);
                         EXPECT_EQ(m.radius, 0.01f);
                         EXPECT_EQ(m.bending_stiffness, 5.0f);
                         // Not named in the file, so it keeps its default while the keys around it
                         // are applied.
                         EXPECT_EQ(m.twisting_stiffness, 1e4f);
                         EXPECT_EQ(m.model, Material::ConstitutiveModelRod::Empty);
                         // The shell gives no material_type; the type inside the material decides.
                         EXPECT_EQ(w.material_type, MaterialType::Rod);
                     },
                     ""},
        MaterialCase{"unknown_kind_takes_three_keys",
                     R"("material": {"type": "Silk", "thickness": 0.003, "d_hat": 0.002, "contact_offset": 0.1,
                        "youngs_modulus": 7, "friction_mu": 0.9})",
                     [](const WorldData& w) {
                         // An unknown kind becomes a cloth that takes thickness, d_hat and
                         // contact_offset from the file. The two other numeric keys are present
                         // but not applied: youngs_modulus stays 1e6 instead of 7, and friction_mu
                         // stays 0.5 instead of 0.9.
                         const auto& m = std::get<Initializer::ClothMaterial>(w.physics_material);
                         EXPECT_EQ(m.thickness, 0.003f);
                         EXPECT_EQ(m.d_hat, 0.002f);
                         EXPECT_EQ(m.contact_offset, 0.1f);
                         EXPECT_EQ(m.youngs_modulus, 1e6f);
                         EXPECT_EQ(m.friction_mu, 0.5f);
                         EXPECT_EQ(w.material_type, MaterialType::Cloth);
                     },
                     "shells[0].material.type 'Silk' names no material kind"},
        MaterialCase{"rigid_shell_flag",
                     R"("material_type": "Rigid", "material": {"type": "Rigid", "is_shell": false, "stiffness": 3,
                        "model": "ARAP"})",
                     [](const WorldData& w) {
                         const auto& m = std::get<Initializer::RigidMaterial>(w.physics_material);
                         // Clearing is_shell leaves is_solid at its default, true.
                         EXPECT_FALSE(m.is_shell);
                         EXPECT_TRUE(m.is_solid);
                         EXPECT_EQ(m.stiffness, 3.0f);
                         EXPECT_EQ(m.model, Material::ConstitutiveModelRigid::ARAP);
                         EXPECT_EQ(w.material_type, MaterialType::Rigid);
                     },
                     ""},
        MaterialCase{"rigid_defaults_from_material_type",
                     R"("material_type": "Rigid", "material": {"d_hat": 0.003})",
                     [](const WorldData& w) {
                         // The material names no type, so its kind comes from the shell's
                         // material_type.
                         const auto& m = std::get<Initializer::RigidMaterial>(w.physics_material);
                         EXPECT_TRUE(m.is_shell && m.is_solid);
                         EXPECT_EQ(m.d_hat, 0.003f);
                     },
                     ""},
        MaterialCase{"material_type_without_material",
                     R"("material_type": "Rigid")",
                     [](const WorldData& w) {
                         // material_type alone sets the object's type but builds no material: the
                         // variant stays at its first alternative.
                         EXPECT_EQ(w.physics_material.index(), 0u);
                         EXPECT_EQ(w.material_type, MaterialType::Rigid);
                     },
                     ""},
        MaterialCase{"tet_alias_is_a_solid",
                     R"("material": {"type": "Tet", "youngs_modulus": 2e6, "model": "StVK"})",
                     [](const WorldData& w) {
                         // "Tet" is accepted here as a short name for the tetrahedral kind, and
                         // the object's type follows from it.
                         const auto& m = std::get<Initializer::TetMaterial>(w.physics_material);
                         EXPECT_FALSE(m.is_shell);
                         EXPECT_EQ(m.youngs_modulus, 2e6f);
                         EXPECT_EQ(m.model, Material::ConstitutiveModelTet::StVK);
                         EXPECT_EQ(w.material_type, MaterialType::Tetrahedral);
                     },
                     ""},
        MaterialCase{"unknown_material_type_keeps_cloth", R"("material_type": "Sheet")",
                     [](const WorldData& w) { EXPECT_EQ(w.material_type, MaterialType::Cloth); },
                     "shells[0].material_type 'Sheet' is unknown; using Cloth."},
        MaterialCase{"unknown_kind_under_material_type_is_not_checked",
                     R"("material_type": "Rod", "material": {"type": "Silk"})",
                     [](const WorldData& w) {
                         // With a material_type given, the unknown "Silk" neither counts as a
                         // mismatch nor falls back to cloth. The variant stays at its first
                         // alternative and the type remains Rod.
                         EXPECT_EQ(w.physics_material.index(), 0u);
                         EXPECT_EQ(w.material_type, MaterialType::Rod);
                     },
                     ""}),
    [](const testing::TestParamInfo<MaterialCase>& info) { return std::string(info.param.name); });

// A material the solver cannot run (kinds that disagree, a contact distance
// that is not positive) refuses the file from that shell on.
TEST_F(SceneJson, MaterialErrorsAreRuntimeErrors) {
    // Other unusable material values are ignored in favour of defaults, but a d_hat that is zero
    // or negative is an error, even under an unknown kind, which still reads that key. The message
    // names the object by model_name or, without one, by its mesh file.
    struct Case {
        const char* extra;
        const char* message;
    } cases[] = {
        {R"("material": {"type": "Cloth", "d_hat": 0})",
         "shells[1].material: Object 'cloth.obj': d_hat = 0 is refused: it must be positive and finite."},
        {R"("model_name": "sheet", "material": {"type": "Silk", "d_hat": -0.01})",
         "shells[1].material: Object 'sheet': d_hat = -0.01 is refused: it must be positive and finite."},
        {R"("material_type": "Rigid", "material": {"type": "Rod"})",
         "shells[1] material_type and material.type mismatch ('Rigid' against 'Rod')."},
        // material_type accepts only exact names, so "Tet" there is Cloth while the kind is tetrahedral.
        {R"("material_type": "Tet", "material": {})",
         "shells[1] material_type and material.type mismatch ('Tet' against 'Tet')."},
    };
    for (const auto& c : cases) {
        // A usable shell comes first, so the faulty one is shells[1] and the check for no objects
        // has something to detect.
        const std::string json = R"({"shells": [{"relative_path": "cloth.obj"}, {"relative_path": "cloth.obj", )" +
                                 std::string(c.extra) + "}]}";
        write(root / "Scenes" / "scene.json", json);
        objects.clear();
        try {
            // Called directly because an exception would leave the capture of load_path open.
            read_scene_json([this](const WorldData& w) { objects.push_back(w); }, "scene.json", folders);
            ADD_FAILURE() << "no error for " << c.extra;
        } catch (const std::runtime_error& e) {
            // The loader was given a bare name, yet the message must show the path at which the
            // file was found.
            EXPECT_EQ(std::string(e.what()),
                      "Scene file '" + folders.scenes + "scene.json': " + std::string(c.message));
        }
        EXPECT_TRUE(objects.empty()) << "a refused file hands over none of its shells";
    }
}

TEST_F(SceneJson, PinRequests) {
    // Eight requests on the unit square, whose vertices are 0 at (0, 0), 1 at (1, 0), 2 at (0, 1)
    // and 3 at (1, 1). Requests 0, 6 and 7 pin two vertices each; the other five pin nothing.
    const std::string log = load(shell(R"("fixed_points": [
        {"method": "Left", "range": 0.1, "fixed_info": {"use_translate": true, "translate": [0, 1, 0]}},
        {"method": "NoSuchSide"},
        "not a request",
        {"method": "FromIndices"},
        {"method": "None"},
        {"method": "Up", "fixed_info": {"use_scale": false, "scale": [2, 2, 2], "use_rotate": true,
                                        "rotAngVelDeg": 30}},
        {"method": "Right", "range": -1},
        {"method": "Down", "fixed_info": {"use_setting_position": false, "setting_position": [1, 2, 3],
                                          "rotCenter": [1, 1, 1], "rotAxis": [0, 1, 0], "rotAngVelDeg": 5}}])"));
    ASSERT_EQ(objects.size(), 1u);
    const WorldData& w = objects[0];
    // Left of the unit square: vertices 0 and 2; the unknown method pins
    // nothing; Right with the default range: 1 and 3; Down: 0 and 1.
    EXPECT_EQ(w.fixed_point_indices, (std::vector<uint32_t>{0, 2, 1, 3, 0, 1}));
    // Indices, stiffnesses and animations are parallel lists with one entry per pin. Vertices 0
    // and 1 occur twice because requests are appended without merging duplicates.
    EXPECT_EQ(w.fixed_point_stiffness, std::vector<float>(6, 1e6f));
    ASSERT_EQ(w.fixed_point_animations.size(), 6u);
    // Entries 0 and 1 come from Left, 2 and 3 from Right, 4 and 5 from Down, and both pins of a
    // request share its animation settings.
    EXPECT_TRUE(w.fixed_point_animations[0].use_translate);
    EXPECT_EQ(w.fixed_point_animations[0].translate.y, 1.0f);
    // Right has no fixed_info, so it must not inherit the translation of the Left request.
    EXPECT_FALSE(w.fixed_point_animations[2].use_translate);
    const auto& last = w.fixed_point_animations[5];
    // The file says false, but giving a setting_position array switches the flag on.
    EXPECT_TRUE(last.use_setting_position);
    EXPECT_EQ(last.setting_position.z, 3.0f);
    EXPECT_EQ(last.rotCenter.x, 1.0f);
    EXPECT_EQ(last.rotAxis.y, 1.0f);
    EXPECT_EQ(last.rotAngVelDeg, 5.0f);
    // Giving a centre, an axis and a speed does not switch rotation on; that takes use_rotate
    // itself.
    EXPECT_FALSE(last.use_rotate);
    EXPECT_TRUE(contains(log, "shells[0].fixed_points[1].pin request with unknown method 'NoSuchSide' skipped; the "
                              "methods are None, FromIndices, FromFunction, Left, Right, Front, Back, Up, Down, "
                              "LeftBack, LeftFront, RightBack, RightFront, All."));
    // The log gives methods by number, counted from 0 in the order of the list above: 1 is
    // FromIndices and 0 is None.
    EXPECT_TRUE(contains(log, "shells[0].fixed_points[3].pin request with method 1 skipped"));
    EXPECT_TRUE(contains(log, "shells[0].fixed_points[4].pin request with method 0 skipped"));
    // This request turns rotation on without a rotAxis. The axis stays zero and gives no direction
    // to turn about, so the request is dropped instead of pinning vertices with an unusable
    // animation.
    EXPECT_TRUE(contains(log, "shells[0].fixed_points[5].pin request skipped: Mesh 'cloth.obj': pin animation rotates "
                              "about the axis float3(0, 0, 0), which has no direction."));
    // Just the range is dropped. The request goes on with the default range, which is how vertices
    // 1 and 3 came to be pinned.
    EXPECT_TRUE(contains(log, "shells[0].fixed_points[6].range = -1 is ignored"));
}

TEST_F(SceneJson, ScaleArrayAlsoSwitchesTheAnimationScaleOn) {
    // The same contradictory pair appears in PinRequests, but that request is dropped for its
    // rotation axis, so the effect of the scale array is tested here.
    load(shell(R"("fixed_points": [{"method": "All", "fixed_info": {"use_scale": false, "scale": [2, 2, 2]}}])"));
    ASSERT_EQ(objects.size(), 1u);
    // All pins the four vertices of the square, one animation each.
    ASSERT_EQ(objects[0].fixed_point_animations.size(), 4u);
    EXPECT_TRUE(objects[0].fixed_point_animations[0].use_scale);
    EXPECT_EQ(objects[0].fixed_point_animations[0].scale.x, 2.0f);
}

TEST_F(SceneJson, SecondFileAddsOnTopOfTheFirst) {
    write(root / "Scenes" / "a.json", R"({"pcg_iter_count": 7, "shells": [{"relative_path": "cloth.obj"}]})");
    write(root / "Scenes" / "b.json", R"({"use_floor": false, "shells": [{"relative_path": "cloth.obj"}]})");
    // A separate list, because load_path empties objects before every load and would hide what the
    // first file added.
    std::vector<std::string> names;
    auto collect = [&](const WorldData& w) { names.push_back(w.model_name); };
    // One capture spans both loads and its text is discarded, which keeps the log out of the test
    // output.
    testing::internal::CaptureStderr();
    read_scene_json(collect, "a.json", folders);
    read_scene_json(collect, "b.json", folders);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(names.size(), 2u);
    // The second file does not mention this key, so the 7 from the first must survive: a load does
    // not reset the settings to defaults.
    EXPECT_EQ(params->pcg_iter_count, 7u);
    EXPECT_FALSE(params->use_floor);
}

// A plain TEST: these helpers need neither the temporary folders nor live settings.
TEST(SceneJsonHelpers, SimulationTypeNamesAndFileTests) {
    // This function accepts the short names Tet and TetMaterial, unlike the material_type key of a
    // shell. Matching is case-sensitive, and anything unknown, the empty string included, becomes
    // Cloth.
    const std::pair<const char*, MaterialType> cases[] = {
        {"Rigid", MaterialType::Rigid}, {"Tetrahedral", MaterialType::Tetrahedral},
        {"TetMaterial", MaterialType::Tetrahedral}, {"Tet", MaterialType::Tetrahedral},
        {"Rod", MaterialType::Rod}, {"rigid", MaterialType::Cloth}, {"", MaterialType::Cloth},
    };
    for (const auto& [text, type] : cases) EXPECT_EQ(parse_simulation_type(text), type) << text;
    EXPECT_TRUE(file_exists(std::string(QLT_TEST_DATA_DIR) + "/quad_uv.obj"));
    // A folder exists but does not count as a file, and neither does the device below, so the
    // helper must test for a regular file.
    EXPECT_FALSE(file_exists(QLT_TEST_DATA_DIR));
    EXPECT_FALSE(file_exists(std::string(QLT_TEST_DATA_DIR) + "/none"));
    EXPECT_FALSE(file_exists("/dev/null"));
    // Hides the SceneParams constant of the same name for the rest of this test.
    const SceneResourceFolders defaults = default_scene_resource_folders();
    EXPECT_EQ(defaults.scenes, "/project/Resources/Scenes/");
    EXPECT_EQ(defaults.meshes, "/project/Resources/InputMesh/");
}

}  // namespace
