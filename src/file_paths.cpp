/*
 * Joins and cuts paths purely as text, so "..", links and doubled slashes inside a path stay as
 * they are.
 */
#include "file_paths.h"

namespace zundervik {

std::string pathIn(const std::string& directory, std::string_view name) {
  if (directory == ".") return std::string(name);
  if (!directory.empty() && directory.back() == '/') return directory + std::string(name);
  return directory + "/" + std::string(name);
}

std::string joinPath(const std::string& directory, std::string_view name) {
  return directory + "/" + std::string(name);
}

PathParts splitPath(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {std::string(1, '.'), std::string(path)};
  // For "/a" the slash is at 0, so one character is kept and the directory is "/" rather than
  // empty; "d/a" gives "d" and "a".
  return {std::string(path.substr(0, slash == 0 ? 1 : slash)),
          std::string(path.substr(slash + 1))};
}

std::string parentOf(std::string_view path) { return splitPath(path).directory; }

std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace zundervik
