/*
 * Turns a JSON scene file into changes to the live SceneParams and a list of WorldData objects for
 * a callback. Control runs from read_scene_json through the path search and the parser to
 * read_parameters, then apply_forced_settings, then read_shell for each object in "shells". Values
 * pass through a SceneFileReader, which writes its target only when both the JSON kind and the
 * numeric rule fit. A bad value is usually logged and skipped, while a refused d_hat, a missing
 * mesh file or clashing material types throw. Objects are gathered in a local vector and delivered
 * last, after the settings can no longer be rolled back.
 */
#include "Application/app_simulation_demo_config.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <vector>

#include "Application/json_values.h"
#include "Solver/Core/errors.h"
#include "Solver/SimulationCore/scene_params.h"
#include "scene/value_rules.h"
#include "tavra/core/logging.h"

#ifndef QLT_RESOURCE_ROOT
// Used when the build defines no root of its own. It carries no trailing slash because
// default_scene_resource_folders adds "/Scenes/" and "/InputMesh/" to it.
#define QLT_RESOURCE_ROOT "/project/Resources"
#endif

namespace qlt {

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;
using Initializer::WorldData;

// A value that breaks its rule is reported and the target keeps its value.
using Initializer::finite;
using Initializer::non_negative;
using Initializer::non_zero;
using Initializer::poisson;
using Initializer::positive;
using Initializer::Rule;

// Passed with each pin request read from a file; no key in the scene file changes it.
constexpr float pin_stiffness = 1e6f;

// The files a name from a scene file or a script may stand for, in the order
// they are tried. Each is only ever opened for reading.
struct Candidates {
    // Order is priority: first_existing returns the earliest entry that exists. Entries go in
    // through add, which keeps them free of duplicates.
    std::vector<std::string> paths;

    // Compares text only, so "a.json" and "./a.json" count as two entries. A repeated path keeps
    // its first, higher-priority place and is listed once in messages.
    void add(std::string path) {
        if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(std::move(path));
    }
    // "'a', 'b'" for the warnings that say where a file was looked for.
    std::string listed() const {
        // An empty list comes from candidates_for refusing the text. read_shell, whose list can
        // also be empty because no key was given, tests for that before it calls this.
        if (paths.empty()) return "nothing: the path holds a NUL character";
        std::string text;
        for (const std::string& path : paths) text += (text.empty() ? "'" : ", '") + path + "'";
        return text;
    }
};

// The text as given (relative to the current folder unless absolute), then
// behind the resource folder when there is one. A text holding a NUL
// character would name another file to the file system and stands for none.
Candidates candidates_for(std::string_view text, std::string_view resource_folder = {}) {
    Candidates c;
    if (text.find('\0') != std::string_view::npos) return c;
    c.add(std::string(text));
    // The folder and the text are joined as plain strings, so the folder must end in a slash:
    // "/r/InputMesh/" and "cloth/a.obj" give "/r/InputMesh/cloth/a.obj".
    if (!resource_folder.empty()) c.add(std::string(resource_folder) + std::string(text));
    return c;
}

// Returns an empty string when no candidate is a regular file, and the callers test for that.
// Existence is all that is checked here; opening the file can still fail later.
std::string first_existing(const Candidates& candidates) {
    for (const std::string& path : candidates.paths)
        if (file_exists(path)) return path;
    return {};
}

// Reads typed values for one scene file, reporting every value it cannot use
// with the file and the key's place in the document ("shells[2].material.").
class SceneFileReader {
public:
    // Keeps a view and not a copy, so the string behind `file` must outlive the reader. In
    // read_scene_json it is the local `path`, declared before the reader.
    explicit SceneFileReader(std::string_view file) : file_(file) {}

    std::string_view file() const { return file_; }

    // `where` is put directly before the message and must bring its own trailing dot, as in
    // "shells[2].material."; values at the root of the document pass an empty text.
    template <typename... Args>
    void warn(std::string_view where, fmt::format_string<Args...> f, Args&&... args) const {
        tavra::log_warning("Scene file '{}': {}{}", file_, where, fmt::format(f, std::forward<Args>(args)...));
    }

    // Called after a typed getter has returned false, which it does both for a missing key and for
    // a wrong kind. Looking the key up again separates the two: a missing key stays silent, a
    // present one is reported.
    void wrong_kind(const element& object, std::string_view where, std::string_view key, const char* kind) const {
        if (json_find(object, key)) warn(where, "{} is not {}; ignored.", key, kind);
    }

    // The target can go straight to the getter because there is no rule to check and a failed read
    // leaves it alone. The numbers 0 and 1 are not accepted as booleans.
    void boolean(const element& object, std::string_view where, std::string_view key, bool& target) const {
        if (!json_get_bool(object, key, target)) wrong_kind(object, where, key, "true or false");
    }

    void number(const element& object, std::string_view where, std::string_view key, float& target,
                const Rule& rule) const {
        // Read into a local first, since json_get_float would overwrite the target before the rule
        // has been checked.
        float value = 0.0f;
        if (!json_get_float(object, key, value)) return wrong_kind(object, where, key, "a number");
        if (!rule.ok(value)) return warn(where, "{} = {} is ignored: {}.", key, value, rule.requirement);
        target = value;
    }

    // Counts and ids: a JSON integer from 0 to 2^32 - 1.
    void count(const element& object, std::string_view where, std::string_view key, uint32_t& target) const {
        const auto value = json_find(object, key);
        if (!value) return;
        if (!json_is_integer(*value)) return wrong_kind(object, where, key, "an integer");
        constexpr uint64_t limit = std::numeric_limits<uint32_t>::max();
        // simdjson reports an integer as UINT64 only when it does not fit a signed 64-bit value.
        // So 4294967296 arrives as INT64 and fails the limit test, while 9223372036854775808 takes
        // the other branch, where no value can be in range.
        if (value->type() == element_type::INT64) {
            const int64_t v = int64_t(*value);
            if (v < 0 || uint64_t(v) > limit)
                return warn(where, "{} = {} is ignored: must be a count from 0 to {}.", key, v, limit);
        } else {
            return warn(where, "{} = {} is ignored: must be a count from 0 to {}.", key, uint64_t(*value), limit);
        }
        // json_get_int keeps just the low 32 bits, so it may run only after the range test:
        // 4294967297 would otherwise be stored as 1.
        json_get_int(object, key, target);
    }

    // Returns true only when the target was written, which read_pin uses to switch on the matching
    // flag. A non-number among the first three elements becomes element_default: [2, null, 3] with
    // a default of 1 gives (2, 1, 3).
    bool vec3(const element& object, std::string_view where, std::string_view key, float element_default,
              tavra::float3& target, const Rule& rule) const {
        tavra::float3 value;
        if (!json_get_vec3(object, key, element_default, value)) {
            wrong_kind(object, where, key, "an array of three elements");
            return false;
        }
        // All three components are tested before the assignment, so the target never holds a mix
        // of old and new values. The first failing component ends the check with a single warning.
        for (int k = 0; k < 3; ++k)
            if (!rule.ok(value[k])) {
                warn(where, "{} = {} is ignored: each component {}.", key, value, rule.requirement);
                return false;
            }
        target = value;
        return true;
    }

    // The view points into the parser's own memory and is valid only as long as the parser lives;
    // copy the text to keep it longer.
    std::optional<std::string_view> string(const element& object, std::string_view where,
                                           std::string_view key) const {
        std::string_view value;
        if (json_get_string(object, key, value)) return value;
        wrong_kind(object, where, key, "a string");
        return std::nullopt;
    }

private:
    // Not owned; see the constructor.
    std::string_view file_;
};

// Unknown is kept apart from Cloth so that read_shell can warn about the name and read_material
// can fall back to a reduced set of fields. parse_simulation_type makes no such distinction.
enum class MaterialKind { Cloth, Tetrahedral, Rigid, Rod, Unknown };

// Exact, case-sensitive match: "cloth" gives Unknown. The accepted names must stay in step with
// parse_simulation_type, because read_shell runs the same text through both and compares the
// outcome with the shell's type.
MaterialKind material_kind(std::string_view text) {
    if (text == "Cloth") return MaterialKind::Cloth;
    if (text == "Tetrahedral" || text == "Tet" || text == "TetMaterial") return MaterialKind::Tetrahedral;
    if (text == "Rigid") return MaterialKind::Rigid;
    if (text == "Rod") return MaterialKind::Rod;
    return MaterialKind::Unknown;
}

// A contact distance that is not positive leaves no barrier to keep the
// object off the ground and the other objects: the file is refused, not just
// the value.
void read_d_hat(const SceneFileReader& in, const element& m, std::string_view where, std::string_view object,
                float& d_hat) {
    float value = 0.0f;
    // A missing d_hat keeps the material's default silently and a non-number keeps it with a
    // warning. Only a number that breaks the rule refuses the file.
    if (!json_get_float(m, "d_hat", value)) return in.wrong_kind(m, where, "d_hat", "a number");
    if (!positive.ok(value)) {
        // Drops the trailing dot of the prefix so that the message reads "shells[0].material: ..."
        // and not "shells[0].material.: ...".
        const std::string_view place = where.ends_with('.') ? where.substr(0, where.size() - 1) : where;
        throw_error("Scene file '{}': {}: {}", in.file(), place, Initializer::refusal(object, "d_hat", value, positive));
    }
    d_hat = value;
}

// Fields every material kind shares.
template <typename M>
void read_material_head(const SceneFileReader& in, const element& m, std::string_view where, std::string_view object,
                        M& material) {
    // M must have all five members used here. Of these reads only d_hat can throw; the others warn
    // and keep the default.
    in.number(m, where, "mass", material.mass, non_negative);
    in.number(m, where, "density", material.density, positive);
    read_d_hat(in, m, where, object, material.d_hat);
    in.number(m, where, "contact_offset", material.contact_offset, non_negative);
    in.number(m, where, "friction_mu", material.friction_mu, non_negative);
}

// Each case starts from the defaults of its struct and lets the file override single fields. Which
// alternative is returned matters beyond its values: read_shell turns the variant's index into the
// object's material type when the shell gives none.
Initializer::PhysicsMaterial read_material(const SceneFileReader& in, const element& m, std::string_view where,
                                           std::string_view object, MaterialKind kind) {
    switch (kind) {
        case MaterialKind::Cloth: {
            Initializer::ClothMaterial c;
            in.number(m, where, "thickness", c.thickness, positive);
            in.number(m, where, "youngs_modulus", c.youngs_modulus, positive);
            in.number(m, where, "poisson_ratio", c.poisson_ratio, poisson);
            in.number(m, where, "area_bending_stiffness", c.area_bending_stiffness, non_negative);
            read_material_head(in, m, where, object, c);
            // The model parsers run only when the file holds a string for the key; otherwise the
            // default model of the struct stays.
            if (auto s = in.string(m, where, "stretch_model"))
                c.stretch_model = Material::parse_cloth_stretch_model(*s);
            if (auto s = in.string(m, where, "bending_model"))
                c.bending_model = Material::parse_cloth_bending_model(*s);
            return c;
        }
        case MaterialKind::Tetrahedral: {
            // A solid: the mesh record refuses tetrahedral objects with a thickness.
            Initializer::TetMaterial t;
            in.number(m, where, "youngs_modulus", t.youngs_modulus, positive);
            in.number(m, where, "poisson_ratio", t.poisson_ratio, poisson);
            read_material_head(in, m, where, object, t);
            if (auto s = in.string(m, where, "model")) t.model = Material::parse_tet_model(*s);
            return t;
        }
        case MaterialKind::Rigid: {
            Initializer::RigidMaterial r;
            in.number(m, where, "thickness", r.thickness, positive);
            in.number(m, where, "stiffness", r.stiffness, positive);
            read_material_head(in, m, where, object, r);
            in.boolean(m, where, "is_shell", r.is_shell);
            if (auto s = in.string(m, where, "model")) r.model = Material::parse_rigid_model(*s);
            r.is_solid = true;
            return r;
        }
        case MaterialKind::Rod: {
            Initializer::RodMaterial r;
            in.number(m, where, "radius", r.radius, positive);
            in.number(m, where, "bending_stiffness", r.bending_stiffness, non_negative);
            in.number(m, where, "twisting_stiffness", r.twisting_stiffness, non_negative);
            read_material_head(in, m, where, object, r);
            if (auto s = in.string(m, where, "model")) r.model = Material::parse_rod_model(*s);
            return r;
        }
        case MaterialKind::Unknown: break;
    }
    // Reached for Unknown alone. Keys such as density or youngs_modulus are not read here, so the
    // ClothMaterial defaults stand for them, but a bad d_hat still refuses the file.
    Initializer::ClothMaterial c;
    in.number(m, where, "thickness", c.thickness, positive);
    read_d_hat(in, m, where, object, c.d_hat);
    in.number(m, where, "contact_offset", c.contact_offset, non_negative);
    return c;
}

// Builds one pin request and adds it to the object. Each early return drops this request only, so
// the object and its other pins go on. `p` must be a JSON object and `where` must end in a dot.
void read_pin(const SceneFileReader& in, const element& p, const std::string& where, WorldData& object) {
    // A missing or non-string "method" leaves the struct's default method, which then faces the
    // same test further down as a named one.
    Initializer::MakeFixedPointsInterface request;
    if (auto method = in.string(p, where, "method")) {
        const auto parsed = Initializer::parse_fixed_method_py(*method);
        // A misspelt region must not pin the whole object.
        if (!parsed)
            return in.warn(where, "pin request with unknown method '{}' skipped; the methods are {}.", *method,
                           Initializer::known_fixed_methods());
        request.method = *parsed;
    }
    in.number(p, where, "range", request.range, non_negative);
    if (const auto info = json_find(p, "fixed_info")) {
        if (info->type() != element_type::OBJECT) {
            in.warn(where, "fixed_info is not an object; ignored.");
        } else {
            const std::string at = where + "fixed_info.";
            Initializer::FixedPointDefaultAnimation& a = request.fixed_info;
            in.boolean(*info, at, "use_translate", a.use_translate);
            in.vec3(*info, at, "translate", 0.0f, a.translate, finite);
            in.boolean(*info, at, "use_rotate", a.use_rotate);
            in.vec3(*info, at, "rotCenter", 0.0f, a.rotCenter, finite);
            in.vec3(*info, at, "rotAxis", 0.0f, a.rotAxis, finite);
            in.number(*info, at, "rotAngVelDeg", a.rotAngVelDeg, finite);
            in.boolean(*info, at, "use_scale", a.use_scale);
            // A usable scale turns use_scale on, and it does so after the flag was read:
            // {"use_scale": false, "scale": [2, 2, 2]} ends with scaling on. setting_position
            // works the same way. Translation and rotation have no such shortcut, so giving their
            // vectors leaves their flags as read.
            if (in.vec3(*info, at, "scale", 1.0f, a.scale, finite)) a.use_scale = true;
            in.boolean(*info, at, "use_setting_position", a.use_setting_position);
            if (in.vec3(*info, at, "setting_position", 0.0f, a.setting_position, finite)) a.use_setting_position = true;
        }
    }
    using Method = Initializer::FixedPointsType;
    if (request.method == Method::None || request.method == Method::FromIndices ||
        request.method == Method::FromFunction) {
        // None pins nothing, and a file cannot give an index list or a selector.
        in.warn(where, "pin request with method {} skipped: a scene file can only pin by region or All.",
                static_cast<uint32_t>(request.method));
        return;
    }
    try {
        // A std::runtime_error from here becomes a warning and costs this pin alone. Any other
        // exception type passes through and ends the whole load.
        object.add_fixed_point_info(request, pin_stiffness);
    } catch (const std::runtime_error& e) {
        in.warn(where, "pin request skipped: {}", e.what());
    }
}

// Works in a fixed order: find the mesh file, load it, then apply transform, material and pins,
// and deliver the object last. A mesh file that is not found throws and ends the load, while one
// that is found but fails to load with a runtime_error skips just this shell.
void read_shell(const SceneFileReader& in, const element& shell, size_t index, const SceneResourceFolders& folders,
                const SceneObjectCallback& on_object) {
    // The prefix of the warnings for this shell, such as "shells[2].", with the dot that
    // SceneFileReader::warn expects.
    const std::string where = fmt::format("shells[{}].", index);

    // A relative mesh path is tried as before (from the current folder, and
    // for "relative_path" in the mesh folder), then from the scene file's own
    // folder, so that a scene loads from any working folder.
    const std::filesystem::path scene_folder = std::filesystem::path(std::string(in.file())).parent_path();
    const auto with_scene_folder = [&](Candidates c, std::string_view text) {
        // An empty list means the text was refused, and it must stay empty here. Only relative
        // text gets the extra place: with the scene at "/s/a.json", "m/x.obj" adds "/s/m/x.obj" as
        // the last choice.
        if (!c.paths.empty() && std::filesystem::path(std::string(text)).is_relative())
            c.add((scene_folder / std::string(text)).string());
        return c;
    };
    // Gathers the candidates of both keys for the error message; add drops those the two have in
    // common.
    Candidates tried;
    std::string path;
    std::string_view text;
    if (json_get_string(shell, "absolute_path", text)) {
        const Candidates candidates = with_scene_folder(candidates_for(text), text);
        path = first_existing(candidates);
        for (const std::string& p : candidates.paths) tried.add(p);
    }
    // Looked at only when "absolute_path" is no string or none of its candidates exists. With the
    // mesh folder "/r/InputMesh/" and the scene "/s/a.json", "c.obj" is tried as "c.obj",
    // "/r/InputMesh/c.obj" and "/s/c.obj".
    if (path.empty() && json_get_string(shell, "relative_path", text)) {
        const Candidates candidates = with_scene_folder(candidates_for(text, folders.meshes), text);
        path = first_existing(candidates);
        for (const std::string& p : candidates.paths) tried.add(p);
    }
    if (path.empty()) {
        std::string_view name;
        const std::string named = json_get_string(shell, "model_name", name) ? fmt::format(" ('{}')", name) : "";
        // `tried` is empty when neither key gave a usable text, so there are no paths to list and
        // the message names the two keys instead.
        if (tried.paths.empty())
            throw_error("Scene file '{}': shells[{}]{} names no mesh file: it needs 'absolute_path' or "
                        "'relative_path'.",
                        in.file(), index, named);
        throw_error("Scene file '{}': shells[{}]{}: no mesh file found (checked {}).", in.file(), index, named,
                    tried.listed());
    }

    WorldData object;
    // Set before the material is read, because a refused d_hat names the object by it. Without a
    // usable "model_name" it is the file name with its extension: "/m/cloth.obj" gives
    // "cloth.obj".
    if (auto name = in.string(shell, where, "model_name"))
        object.model_name = *name;
    else
        object.model_name = std::filesystem::path(path).filename().string();
    try {
        object.load_mesh_from_path(path);
    } catch (const std::runtime_error& e) {
        in.warn(where, "shell skipped: {}", e.what());
        // Returning before on_object leaves this shell out of the result, while the shells after
        // it are still read.
        return;
    }

    in.vec3(shell, where, "translation", 0.0f, object.translation, finite);
    in.vec3(shell, where, "rotation", 0.0f, object.rotation, finite);
    // "scale" may be one number for all axes, so 2 means (2, 2, 2), or an array. set_scale is
    // called only with a value that passed non_zero, otherwise the object keeps the scale it had.
    if (const auto scale = json_find(shell, "scale"); scale && json_is_number(*scale)) {
        const float s = json_to_float(*scale);
        if (non_zero.ok(s))
            object.set_scale(tavra::float3{s});
        else
            in.warn(where, "scale = {} is ignored: {}.", s, non_zero.requirement);
    } else {
        // A missing key ends up here too, and vec3 is silent about it. A non-number among the
        // first three elements counts as 1, which leaves that axis unscaled.
        tavra::float3 s;
        if (in.vec3(shell, where, "scale", 1.0f, s, non_zero)) object.set_scale(s);
    }

    const auto material_type = json_find(shell, "material_type");
    std::optional<std::string_view> material_type_text;
    if (material_type) {
        material_type_text = in.string(shell, where, "material_type");
        // A "material_type" that is present fixes the type even when it is not a string: it starts
        // as Cloth and is replaced only by a known name. The material's own type must then agree
        // with it.
        object.material_type = Material::MaterialType::Cloth;
        if (material_type_text) {
            if (*material_type_text == "Rigid")
                object.material_type = Material::MaterialType::Rigid;
            else if (*material_type_text == "Tetrahedral")
                object.material_type = Material::MaterialType::Tetrahedral;
            else if (*material_type_text == "Rod")
                object.material_type = Material::MaterialType::Rod;
            else if (*material_type_text != "Cloth")
                in.warn(where, "material_type '{}' is unknown; using Cloth.", *material_type_text);
        }
    }

    std::optional<element> material = json_find(shell, "material");
    if (material && material->type() == element_type::ARRAY) {
        std::optional<element> first_object;
        // Takes the first object in the array and disregards the rest: [3, {"type": "Rod"},
        // {"type": "Cloth"}] gives the Rod.
        for (const element item : simdjson::dom::array(*material))
            if (item.type() == element_type::OBJECT) {
                first_object = item;
                break;
            }
        if (!first_object) in.warn(where, "material array holds no object; ignored.");
        // Empty when the array held no object, so the shell is then treated as having no material.
        material = first_object;
    } else if (material && material->type() != element_type::OBJECT) {
        in.warn(where, "material is not an object or an array; ignored.");
        material.reset();
    }
    if (material) {
        const std::string at = where + "material.";
        // The kind comes from the material's "type", else from the shell's "material_type", else
        // it is Cloth. When "type" is missing the two texts are the same, so the mismatch test
        // below has nothing to object to.
        std::string kind_text = material_type_text ? std::string(*material_type_text) : std::string("Cloth");
        if (auto type = in.string(*material, at, "type")) kind_text = *type;
        const MaterialKind kind = material_kind(kind_text);
        if (kind == MaterialKind::Unknown)
            in.warn(at, "type '{}' names no material kind; using a cloth material with only thickness, d_hat and "
                        "contact_offset from the file.",
                    kind_text);
        object.physics_material = read_material(in, *material, at, object.model_name, kind);
        if (!material_type) {
            // Casts the position in the PhysicsMaterial variant to the enum. The alternatives of
            // the variant must therefore stay in the order of the MaterialType values, or objects
            // silently get the wrong type.
            object.material_type = static_cast<Material::MaterialType>(object.physics_material.index());
        } else if (kind != MaterialKind::Unknown && parse_simulation_type(kind_text) != object.material_type) {
            throw_error("Scene file '{}': {} material_type and material.type mismatch ('{}' against '{}').",
                        in.file(), fmt::format("shells[{}]", index),
                        material_type_text ? std::string(*material_type_text) : std::string("not a string"),
                        kind_text);
        }
    }

    if (const auto pins = json_find(shell, "fixed_points")) {
        if (pins->type() != element_type::ARRAY) {
            in.warn(where, "fixed_points is not an array; ignored.");
        } else {
            size_t k = 0;
            for (const element pin : simdjson::dom::array(*pins)) {
                if (pin.type() == element_type::OBJECT)
                    read_pin(in, pin, fmt::format("{}fixed_points[{}].", where, k), object);
                // Counts elements that are not objects as well, so the index in a warning is the
                // place in the file's array.
                ++k;
            }
        }
    }

    on_object(object);
}

// Settings a scene file cannot turn off; say so when the file asked.
void apply_forced_settings(const SceneFileReader& in, SceneParams& params) {
    // Must run after read_parameters, or a false from the file would overwrite the forced values.
    // The test comes before the assignments because it needs the values as read.
    if (!params.print_pcg_info || !params.print_collision_info)
        tavra::log_info("Scene file '{}': print_pcg_info and print_collision_info are always on for scene files.",
                        in.file());
    params.print_pcg_info = true;
    params.print_collision_info = true;
    // With contact_energy_type 1 but neither self-collision nor floor, the file's choice of
    // use_ccd_linesearch stands.
    if (params.contact_energy_type == 1 && (params.use_self_collision || params.use_floor)) {
        if (!params.use_ccd_linesearch)
            tavra::log_info(
                "Scene file '{}': use_ccd_linesearch is forced on by contact_energy_type 1 with floor or "
                "self-collision contact.",
                in.file());
        params.use_ccd_linesearch = true;
    }
}

// A key that is missing leaves the current live value, not a default, so a scene inherits what was
// set before it. When the root is not a JSON object no key is found and nothing changes.
void read_parameters(const SceneFileReader& in, const element& root, SceneParams& params) {
    in.count(root, "", "scene_id", params.scene_id);
    in.boolean(root, "", "use_floor", params.use_floor);
    in.boolean(root, "", "use_gpu", params.use_gpu);
    in.boolean(root, "", "use_self_collision", params.use_self_collision);
    in.boolean(root, "", "use_ccd_linesearch", params.use_ccd_linesearch);
    in.boolean(root, "", "use_global_ccd", params.use_global_ccd);
    in.boolean(root, "", "use_energy_linesearch", params.use_energy_linesearch);
    in.boolean(root, "", "print_pcg_info", params.print_pcg_info);
    in.boolean(root, "", "print_collision_info", params.print_collision_info);
    in.number(root, "", "implicit_dt", params.implicit_dt, positive);
    in.number(root, "", "stiffness_collision", params.stiffness_collision, positive);
    in.number(root, "", "stiffness_dirichlet", params.stiffness_dirichlet, positive);
    in.count(root, "", "load_state_frame", params.load_state_frame);
    in.count(root, "", "nonlinear_iter_count", params.nonlinear_iter_count);
    in.count(root, "", "pcg_iter_count", params.pcg_iter_count);
    in.vec3(root, "", "gravity", 0.0f, params.gravity, finite);
    in.count(root, "", "contact_energy_type", params.contact_energy_type);
}

// The scene file candidates: the path as given (a relative one from the
// current folder), then the scenes folder with the whole text, then with its
// file name.
Candidates scene_candidates(std::string_view json_path, const SceneResourceFolders& folders) {
    Candidates c = candidates_for(json_path, folders.scenes);
    // Stops a refused text here; the last candidate would otherwise be built from it after all.
    if (c.paths.empty()) return c;
    // "demo/a.json" is tried as "demo/a.json", then "/r/Scenes/demo/a.json", then
    // "/r/Scenes/a.json". For a bare "a.json" the last two are equal and add drops the second.
    c.add(folders.scenes + std::filesystem::path(std::string(json_path)).filename().string());
    return c;
}

}  // namespace

SceneResourceFolders default_scene_resource_folders() {
    const std::string root = QLT_RESOURCE_ROOT;
    // Both folders end in a slash because candidates_for appends names to them as text.
    return {root + "/Scenes/", root + "/InputMesh/"};
}

// Case-sensitive and unable to report failure: "rigid" gives Cloth just as an unknown word does.
Material::MaterialType parse_simulation_type(std::string_view text) {
    if (text == "Rigid") return Material::MaterialType::Rigid;
    if (text == "Tetrahedral" || text == "TetMaterial" || text == "Tet") return Material::MaterialType::Tetrahedral;
    if (text == "Rod") return Material::MaterialType::Rod;
    return Material::MaterialType::Cloth;
}

bool file_exists(const std::string& path) {
    std::error_code error;
    // The error_code overload reports failure through its argument where the other one would
    // throw.
    return std::filesystem::is_regular_file(path, error);
}

void read_scene_json(const SceneObjectCallback& on_object, std::string_view json_path) {
    read_scene_json(on_object, json_path, default_scene_resource_folders());
}

// The returns for a file that is not found, not opened or not parsed all come before the live
// settings are touched, so in those cases nothing is changed and the callback is not called.
void read_scene_json(const SceneObjectCallback& on_object, std::string_view json_path,
                     const SceneResourceFolders& folders) {
    const Candidates candidates = scene_candidates(json_path, folders);
    const std::string path = first_existing(candidates);
    if (path.empty()) {
        tavra::log_warning("Cannot find json file at provided path '{}' (checked {}), using default scene params",
                           json_path, candidates.listed());
        return;
    }
    // Binary mode hands the parser the bytes as they are on disk, with no line-end translation.
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        tavra::log_warning("Found json candidate '{}' but failed to open it, using default scene params", path);
        return;
    }
    std::ostringstream text;
    text << file.rdbuf();
    const simdjson::padded_string json(text.str());
    // The elements and the string views taken from them point into the parser, so it has to stay
    // alive until the last shell has been read.
    simdjson::dom::parser parser;
    element root;
    if (parser.parse(json).get(root) != simdjson::SUCCESS) {
        tavra::log_warning("Cannot parse json file: {}, using default scene params", json_path);
        return;
    }

    // Takes the path that was opened, not the text the caller gave. Warnings name that file, and
    // read_shell derives the scene folder from it.
    const SceneFileReader in(path);
    // A reference to the live settings: read_parameters changes them at once, which is why a copy
    // is taken before it runs.
    SceneParams& params = *get_scene_params();
    // A file refused part way through leaves the settings as they were, and
    // its objects are handed over only once the whole file has been read.
    const SceneParams before = params;
    std::vector<WorldData> objects;
    try {
        read_parameters(in, root, params);
        apply_forced_settings(in, params);
        const auto shells = json_find(root, "shells");
        if (shells && shells->type() != element_type::ARRAY) in.warn("", "shells is not an array; ignored.");
        if (shells && shells->type() == element_type::ARRAY) {
            size_t index = 0;
            for (const element shell : simdjson::dom::array(*shells)) {
                // The lambda stores a copy of the object, since the one in read_shell ends with
                // that call. Elements that are not objects are passed over but still counted, so
                // shells[2] is the third element in the file.
                if (shell.type() == element_type::OBJECT)
                    read_shell(in, shell, index, folders, [&](const WorldData& w) { objects.push_back(w); });
                ++index;
            }
        }
    } catch (...) {
        // Catches every exception type, puts the settings back and passes the same exception on.
        params = before;
        throw;
    }
    // Outside the try block: if the callback throws, the new settings stay and the objects before
    // it have already been delivered.
    for (const WorldData& w : objects) on_object(w);
}

}  // namespace qlt
