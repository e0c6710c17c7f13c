// Paths as text: a name in a directory, a path cut into its directory and
// last name. Nothing here touches the file system.
#ifndef ZUNDERVIK_FILE_PATHS_H_
#define ZUNDERVIK_FILE_PATHS_H_

#include <string>
#include <string_view>

namespace zundervik {

// `name` in `directory`: the name alone in "."; one slash between them.
std::string pathIn(const std::string& directory, std::string_view name);

// `name` in `directory` written as "<directory>/<name>" whatever the
// directory, "./" included: the form messages about an export's
// directories show.
std::string joinPath(const std::string& directory, std::string_view name);

// A path's directory ("." when the path names none, "/" for a name at the
// root) and its last name.
struct PathParts {
  std::string directory;
  std::string name;
};
PathParts splitPath(std::string_view path);

// The directory a path's last name is in (splitPath(path).directory).
std::string parentOf(std::string_view path);

// The path without slashes at its end ("/" stays "/").
std::string withoutTrailingSlashes(std::string path);

}  // namespace zundervik

#endif  // ZUNDERVIK_FILE_PATHS_H_
