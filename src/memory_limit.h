// How much memory the process may still take, read once from the system,
// and how its large arrays are backed.
#ifndef ZUNDERVIK_MEMORY_LIMIT_H_
#define ZUNDERVIK_MEMORY_LIMIT_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zundervik {

// What the limits of the process are made of, as the system tells them;
// each absent when unknown or unlimited.
struct MemorySources {
  std::optional<std::size_t> memAvailable;       // /proc/meminfo MemAvailable
  std::optional<std::size_t> cgroupRoom;         // the least room of the cgroups
  std::optional<std::size_t> addressSpaceLimit;  // RLIMIT_AS
  std::optional<std::size_t> dataLimit;          // RLIMIT_DATA
  std::size_t mapped = 0;                        // VmSize now
  std::size_t data = 0;                          // VmData now
};

// The sources of this process.
MemorySources readMemorySources();

// Which cgroup hierarchy a directory is looked up in.
enum class CgroupHierarchy {
  kUnified,  // cgroup v2
  kMemory,   // cgroup v1, the memory controller
};

// The directory of the process's cgroup in `hierarchy`, from the texts of
// /proc/self/cgroup and /proc/self/mountinfo; `*mountPoint` is where that
// hierarchy is mounted. Empty when the hierarchy is not mounted.
std::string cgroupDirectory(std::string_view procCgroup, std::string_view mountInfo,
                            CgroupHierarchy hierarchy, std::string* mountPoint);

// The room that cgroup v2 leaves: the least of memory.max less
// memory.current of `directory` and of each directory above it up to
// `mountPoint`. Empty when none has a limit.
std::optional<std::size_t> cgroupV2Room(const std::string& directory,
                                        const std::string& mountPoint);

// The room that the cgroup v1 memory controller leaves: the least of
// memory.limit_in_bytes less memory.usage_in_bytes of `directory` and of
// each directory above it up to `mountPoint`, and of the
// hierarchical_memory_limit of memory.stat (which takes in ancestors out of
// sight too) less the usage of `directory`. Empty when none has a limit.
std::optional<std::size_t> cgroupV1Room(const std::string& directory,
                                        const std::string& mountPoint);

// The smallest of what the sources allow: available memory, the cgroup's
// room, and the room left under each rlimit. SIZE_MAX when none is known.
std::size_t usableMemory(const MemorySources& sources);

// True when the process's address space or data is limited (RLIMIT_AS,
// RLIMIT_DATA): then each thread's stack and allocator arena, reserved
// whether used or not, take from what it may map.
bool mappingsLimited();

// usableMemory(readMemorySources()), read on first use.
std::size_t usableMemoryBytes();

}  // namespace zundervik

#endif  // ZUNDERVIK_MEMORY_LIMIT_H_
