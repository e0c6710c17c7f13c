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

// usableMemory(readMemorySources()), read on first use.
std::size_t usableMemoryBytes();

// Asks the system to back the whole 2 MiB pages of [data, data + bytes)
// with huge pages when they are first touched. Large arrays that are read
// at random (the join's index, the sort's entries) then miss the TLB far
// less, and take one page fault per 2 MiB instead of per 4 KiB. Call it
// before writing the array; pages already touched keep their size. Only
// advice: does nothing where the system has no such pages or refuses.
void adviseHugePages(const void* data, std::size_t bytes);

// Reserves room for `count` elements in the empty `array` and advises huge
// pages for it, before anything is written there.
template <typename T>
void reserveOnHugePages(std::vector<T>& array, std::size_t count) {
  array.reserve(count);
  adviseHugePages(array.data(), array.capacity() * sizeof(T));
}

}  // namespace zundervik

#endif  // ZUNDERVIK_MEMORY_LIMIT_H_
