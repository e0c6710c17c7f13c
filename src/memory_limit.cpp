#include "memory_limit.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string_view>
#include <vector>

#include "posix_file.h"

namespace zundervik {

namespace {

// The value of a "Key:   123 kB" line of a /proc file, in bytes.
std::optional<std::size_t> procKilobytes(const char* path, std::string_view key) {
  std::istringstream file(readSmallFile(path));
  for (std::string line; std::getline(file, line);) {
    if (line.compare(0, key.size(), key) != 0 || line.size() <= key.size() ||
        line[key.size()] != ':') {
      continue;
    }
    std::istringstream value(line.substr(key.size() + 1));
    std::size_t kilobytes = 0;
    if (value >> kilobytes) return kilobytes * 1024;
  }
  return std::nullopt;
}

// Limits this large stand for "no limit" (cgroup v1 writes the largest
// page-aligned 63-bit number).
constexpr std::size_t kNoLimit = std::size_t{1} << 62;

std::size_t roomUnder(std::size_t limit, std::size_t used) {
  return limit > used ? limit - used : 0;
}

// A number alone in a cgroup file; "max", a limit as large as none, and
// anything else: none.
std::optional<std::size_t> cgroupNumber(const std::string& path) {
  std::istringstream file(readSmallFile(path));
  std::size_t value = 0;
  if (file >> value && value < kNoLimit) return value;
  return std::nullopt;
}

// The value of a "key 123" line of a cgroup v1 memory.stat file.
std::optional<std::size_t> statNumber(const std::string& path, std::string_view key) {
  std::istringstream file(readSmallFile(path));
  for (std::string name; file >> name;) {
    std::size_t value = 0;
    if (!(file >> value)) return std::nullopt;
    if (name != key) continue;
    if (value >= kNoLimit) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

std::optional<std::size_t> smaller(std::optional<std::size_t> a,
                                   std::optional<std::size_t> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// The words of a line, cut at blanks.
std::vector<std::string_view> wordsOf(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (at < line.size()) {
    const std::size_t end = std::min(line.find(' ', at), line.size());
    if (end > at) words.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  return words;
}

// True when the comma-separated `list` holds `item`.
bool listHas(std::string_view list, std::string_view item) {
  std::size_t at = 0;
  while (at <= list.size()) {
    const std::size_t end = std::min(list.find(',', at), list.size());
    if (list.substr(at, end - at) == item) return true;
    at = end + 1;
  }
  return false;
}

// Calls `each` with every line of `text`.
template <typename Each>
void forEachLine(std::string_view text, Each each) {
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    each(text.substr(at, end - at));
    at = end + 1;
  }
}

// The cgroup path of the process in `hierarchy`, from /proc/self/cgroup:
// "0::/path" (v2) or "4:memory:/path" (v1). False when it has none.
bool cgroupPath(std::string_view procCgroup, CgroupHierarchy hierarchy,
                std::string* path) {
  bool found = false;
  forEachLine(procCgroup, [&](std::string_view line) {
    const std::size_t first = line.find(':');
    const std::size_t second = line.find(':', first + 1);
    if (found || first == std::string_view::npos || second == std::string_view::npos)
      return;
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const bool wanted = hierarchy == CgroupHierarchy::kUnified
                            ? line.substr(0, first) == "0" && controllers.empty()
                            : listHas(controllers, "memory");
    if (!wanted) return;
    path->assign(line.substr(second + 1));
    found = true;
  });
  return found;
}

}  // namespace

std::string cgroupDirectory(std::string_view procCgroup, std::string_view mountInfo,
                            CgroupHierarchy hierarchy, std::string* mountPoint) {
  std::string path;
  if (!cgroupPath(procCgroup, hierarchy, &path)) return {};
  // "35 31 0:32 <root> <mount point> <options> [optional...] - <type>
  // <source> <super options>"
  std::string directory;
  forEachLine(mountInfo, [&](std::string_view line) {
    const std::vector<std::string_view> words = wordsOf(line);
    const auto dash = std::find(words.begin(), words.end(), "-");
    if (!directory.empty() || words.size() < 5 || dash == words.end() ||
        words.end() - dash < 4) {
      return;
    }
    const bool wanted = hierarchy == CgroupHierarchy::kUnified
                            ? dash[1] == "cgroup2"
                            : dash[1] == "cgroup" && listHas(dash[3], "memory");
    if (!wanted) return;
    // The mount shows the hierarchy from `root` down.
    const std::string_view root = words[3];
    std::string_view below = path;
    if (root != "/") {
      if (below.substr(0, root.size()) != root) return;
      below.remove_prefix(root.size());
    }
    *mountPoint = std::string(words[4]);
    directory = *mountPoint;
    if (!below.empty() && below != "/") directory.append(below);
  });
  return directory;
}

namespace {

// The least of `roomAt` over `directory` and every directory above it up
// to `mountPoint`: a cgroup's limit holds for everything below it, and its
// usage counts everything below it.
template <typename RoomAt>
std::optional<std::size_t> leastRoomUpTo(const std::string& directory,
                                         const std::string& mountPoint, RoomAt roomAt) {
  std::optional<std::size_t> room;
  std::string at = directory;
  for (;;) {
    room = smaller(room, roomAt(at));
    const std::size_t slash = at.rfind('/');
    if (at.size() <= mountPoint.size() || slash == std::string::npos ||
        slash < mountPoint.size()) {
      break;
    }
    at.resize(slash);
  }
  return room;
}

}  // namespace

std::optional<std::size_t> cgroupV2Room(const std::string& directory,
                                        const std::string& mountPoint) {
  return leastRoomUpTo(
      directory, mountPoint, [](const std::string& at) -> std::optional<std::size_t> {
        const auto max = cgroupNumber(at + "/memory.max");
        if (!max) return std::nullopt;
        return roomUnder(*max, cgroupNumber(at + "/memory.current").value_or(0));
      });
}

std::optional<std::size_t> cgroupV1Room(const std::string& directory,
                                        const std::string& mountPoint) {
  // The hierarchical limit also covers ancestors above the mount point
  // (a container sees only its part of the hierarchy), whose usage is not
  // to be seen: the job's own usage stands for it there.
  const auto hierarchical =
      statNumber(directory + "/memory.stat", "hierarchical_memory_limit");
  const std::size_t ownUsage =
      cgroupNumber(directory + "/memory.usage_in_bytes").value_or(0);
  const std::optional<std::size_t> underHierarchical =
      hierarchical ? std::optional<std::size_t>(roomUnder(*hierarchical, ownUsage))
                   : std::nullopt;
  return smaller(
      underHierarchical,
      leastRoomUpTo(
          directory, mountPoint, [](const std::string& at) -> std::optional<std::size_t> {
            const auto limit = cgroupNumber(at + "/memory.limit_in_bytes");
            if (!limit) return std::nullopt;
            return roomUnder(*limit,
                             cgroupNumber(at + "/memory.usage_in_bytes").value_or(0));
          }));
}

namespace {

std::optional<std::size_t> rlimit(int resource) {
  struct rlimit limit;
  if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace

bool mappingsLimited() {
  return rlimit(RLIMIT_AS).has_value() || rlimit(RLIMIT_DATA).has_value();
}

MemorySources readMemorySources() {
  MemorySources sources;
  sources.memAvailable = procKilobytes("/proc/meminfo", "MemAvailable");
  const std::string procCgroup = readSmallFile("/proc/self/cgroup");
  const std::string mountInfo = readSmallFile("/proc/self/mountinfo");
  std::string mountPoint;
  const std::string unified =
      cgroupDirectory(procCgroup, mountInfo, CgroupHierarchy::kUnified, &mountPoint);
  if (!unified.empty()) sources.cgroupRoom = cgroupV2Room(unified, mountPoint);
  const std::string memory =
      cgroupDirectory(procCgroup, mountInfo, CgroupHierarchy::kMemory, &mountPoint);
  if (!memory.empty())
    sources.cgroupRoom = smaller(sources.cgroupRoom, cgroupV1Room(memory, mountPoint));
  sources.addressSpaceLimit = rlimit(RLIMIT_AS);
  sources.dataLimit = rlimit(RLIMIT_DATA);
  // What is already mapped only matters under a limit.
  if (sources.addressSpaceLimit) {
    sources.mapped = procKilobytes("/proc/self/status", "VmSize").value_or(0);
  }
  if (sources.dataLimit)
    sources.data = procKilobytes("/proc/self/status", "VmData").value_or(0);
  return sources;
}

std::size_t usableMemory(const MemorySources& sources) {
  std::size_t usable = SIZE_MAX;
  if (sources.memAvailable) usable = std::min(usable, *sources.memAvailable);
  if (sources.cgroupRoom) usable = std::min(usable, *sources.cgroupRoom);
  if (sources.addressSpaceLimit) {
    usable = std::min(usable, roomUnder(*sources.addressSpaceLimit, sources.mapped));
  }
  if (sources.dataLimit)
    usable = std::min(usable, roomUnder(*sources.dataLimit, sources.data));
  return usable;
}

std::size_t usableMemoryBytes() {
  static const std::size_t usable = usableMemory(readMemorySources());
  return usable;
}

}  // namespace zundervik
