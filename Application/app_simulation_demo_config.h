#pragma once
// The JSON scene file: simulation parameters plus an array "shells" of
// objects, each with its mesh file, transform, material and pins.
#include <functional>
#include <string>
#include <string_view>

#include "scene/material.h"
#include "scene/world_data.h"

namespace qlt {

// Where scene files and mesh files named by "relative_path" are looked up
// after the current folder. Names are appended as text, not path-joined.
struct SceneResourceFolders {
    std::string scenes;  // resource root + "/Scenes/"
    std::string meshes;  // resource root + "/InputMesh/"
};
// The folders below the resource root fixed when the library was built.
SceneResourceFolders default_scene_resource_folders();

using SceneObjectCallback = std::function<void(const Initializer::WorldData&)>;

// Writes the parameters the file names into the live SceneParams and hands
// one object per usable shell to `on_object`, in file order, once the whole
// file has been read. A file that cannot be found, opened or parsed, and every
// unusable value, is a warning after which the loader goes on without it.
// Throws std::runtime_error, leaving the SceneParams as they were and handing
// over no object, when no SceneParams is live, when a shell's mesh file is
// found nowhere (the message names the file, the shell and every path tried),
// and when a shell's "material_type" and its material's type disagree.
// The scene file is json_path as given (a relative path from the current
// folder), then the scenes folder with the whole text, then with its file
// name; a relative mesh path is tried from the current folder (then, for
// "relative_path", in the mesh folder), then from the scene file's folder.
// Paths from the file only name files to read.
void read_scene_json(const SceneObjectCallback& on_object, std::string_view json_path);
void read_scene_json(const SceneObjectCallback& on_object, std::string_view json_path,
                     const SceneResourceFolders& folders);

// "Rigid"; "Tetrahedral", "TetMaterial" or "Tet"; "Rod"; any other text is Cloth.
Material::MaterialType parse_simulation_type(std::string_view text);

// True for a regular file, after following links. Directories, pipes and
// devices are not scene or mesh files; an error while asking counts as absent.
bool file_exists(const std::string& path);

}  // namespace qlt
