// How much memory the process may still take, read once from the system.
#ifndef ZUNDERVIK_MEMORY_LIMIT_H_
#define ZUNDERVIK_MEMORY_LIMIT_H_

#include <cstddef>
#include <optional>
#include <string>

namespace zundervik {

// What the limits of the process are made of, as the system tells them;
// each absent when unknown or unlimited.
struct MemorySources {
  std::optional<std::size_t> memAvailable;       // /proc/meminfo MemAvailable
  std::optional<std::size_t> cgroupMax;          // memory.max of the process's cgroup
  std::optional<std::size_t> cgroupCurrent;      // memory.current of it
  std::optional<std::size_t> addressSpaceLimit;  // RLIMIT_AS
  std::optional<std::size_t> dataLimit;          // RLIMIT_DATA
  std::size_t mapped = 0;                        // VmSize now
  std::size_t data = 0;                          // VmData now
};

// The sources of this process.
MemorySources readMemorySources();

// The smallest of what the sources allow: available memory, the cgroup's
// room, and the room left under each rlimit. SIZE_MAX when none is known.
std::size_t usableMemory(const MemorySources& sources);

// usableMemory(readMemorySources()), read on first use.
std::size_t usableMemoryBytes();

}  // namespace zundervik

#endif  // ZUNDERVIK_MEMORY_LIMIT_H_
