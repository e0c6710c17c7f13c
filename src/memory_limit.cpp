#include "memory_limit.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string_view>

namespace zundervik {

namespace {

// The value of a "Key:   123 kB" line of a /proc file, in bytes.
std::optional<std::size_t> procKilobytes(const char* path, std::string_view key) {
  std::ifstream file(path);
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

// A number alone in a cgroup file; "max" and anything else: none.
std::optional<std::size_t> cgroupNumber(const std::string& path) {
  std::ifstream file(path);
  std::size_t value = 0;
  if (file >> value) return value;
  return std::nullopt;
}

// The directory of the process's cgroup (v2), or empty.
std::string cgroupDirectory() {
  std::ifstream file("/proc/self/cgroup");
  for (std::string line; std::getline(file, line);) {
    if (line.compare(0, 3, "0::") == 0) return "/sys/fs/cgroup" + line.substr(3);
  }
  return {};
}

std::optional<std::size_t> rlimit(int resource) {
  struct rlimit limit;
  if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(limit.rlim_cur);
}

std::size_t roomUnder(std::size_t limit, std::size_t used) {
  return limit > used ? limit - used : 0;
}

}  // namespace

MemorySources readMemorySources() {
  MemorySources sources;
  sources.memAvailable = procKilobytes("/proc/meminfo", "MemAvailable");
  const std::string cgroup = cgroupDirectory();
  if (!cgroup.empty()) {
    sources.cgroupMax = cgroupNumber(cgroup + "/memory.max");
    sources.cgroupCurrent = cgroupNumber(cgroup + "/memory.current");
  }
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
  if (sources.cgroupMax) {
    usable = std::min(usable,
                      roomUnder(*sources.cgroupMax, sources.cgroupCurrent.value_or(0)));
  }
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
