/*
 * Checks how much memory the process may use, from the arithmetic outward. The first cases hand in
 * the system's readings as plain values and compare the smallest room; one test then asks the
 * machine it runs on. The cgroup directory is looked up from texts passed as strings, and the room
 * inside a cgroup is read from small trees of files in a scratch directory. Those last tests
 * rewrite the same files between calls, so each expectation depends on the writes before it.
 */
#include "memory_limit.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using zundervik::MemorySources;
using zundervik::usableMemory;

constexpr std::size_t kMiB = std::size_t{1} << 20;

// An empty optional, written {} in the cases, means that the reading is not known, which differs
// from 0, a source with no room left. The two plain numbers are what is already used, and count
// only against the limit they belong to.
MemorySources sources(std::optional<std::size_t> available,
                      std::optional<std::size_t> cgroupRoom,
                      std::optional<std::size_t> addressSpace, std::size_t mapped,
                      std::optional<std::size_t> data, std::size_t dataUsed) {
  MemorySources s;
  s.memAvailable = available;
  s.cgroupRoom = cgroupRoom;
  s.addressSpaceLimit = addressSpace;
  s.mapped = mapped;
  s.dataLimit = data;
  s.data = dataUsed;
  return s;
}

TEST(UsableMemory, SmallestRoomOfEverySource) {
  struct Case {
    const char* what;
    MemorySources sources;
    std::size_t usable;
  };
  // A used amount without its limit changes nothing: 10 MiB mapped leaves the 800 MiB available as
  // they are. In the last case the rooms are 90, 80, 256 - 56 = 200 and 100 - 30 = 70 MiB, so the
  // data limit decides. With no source known the result is SIZE_MAX, not 0.
  const Case kCases[] = {
      {"nothing known", sources({}, {}, {}, 0, {}, 0), SIZE_MAX},
      {"available memory", sources(800 * kMiB, {}, {}, 10 * kMiB, {}, 0), 800 * kMiB},
      {"cgroup room", sources(800 * kMiB, 300 * kMiB, {}, 0, {}, 0), 300 * kMiB},
      {"cgroup over its limit", sources(800 * kMiB, 0, {}, 0, {}, 0), 0},
      {"address space less what is mapped",
       sources(800 * kMiB, {}, 256 * kMiB, 56 * kMiB, {}, 0), 200 * kMiB},
      {"data limit less data", sources({}, {}, {}, 0, 100 * kMiB, 30 * kMiB), 70 * kMiB},
      {"all of them",
       sources(90 * kMiB, 80 * kMiB, 256 * kMiB, 56 * kMiB, 100 * kMiB, 30 * kMiB),
       70 * kMiB},
  };
  for (const Case& c : kCases) EXPECT_EQ(usableMemory(c.sources), c.usable) << c.what;
}

// The number depends on the machine and its limits, so only its being above zero can be expected.
TEST(UsableMemory, ThisProcessHasSome) { EXPECT_GT(zundervik::usableMemoryBytes(), 0u); }

// The cgroup directory of a process, in each hierarchy, from the texts the
// system gives.
TEST(CgroupDirectory, FoundFromTheProcessAndItsMounts) {
  // The memory line is neither first nor last, so it has to be found by its controller. The
  // unified line's path is "/", which must add nothing to the mount point, not even a closing
  // slash.
  const char kV1Cgroup[] = "9:name=systemd:/\n4:memory:/jobs/a1\n1:cpu:/\n0::/\n";
  const char kV1Mounts[] =
      "30 25 0:27 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
      "35 31 0:32 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
      "36 31 0:33 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
  const char kV2Cgroup[] = "0::/user.slice/job.scope\n";
  // The root file system comes first and has to be passed over. The optional "shared:4" shifts
  // what follows, so the file system type has to be looked for after the lone dash.
  const char kV2Mounts[] =
      "24 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
      "30 24 0:26 / /sys/fs/cgroup rw,nosuid shared:4 - cgroup2 cgroup2 rw\n";
  // A container sees its own part of the hierarchy from its root down.
  const char kNamespaced[] = "0::/lxc/box/inner\n";
  // This mount shows the hierarchy from /lxc/box down, so that prefix is taken off /lxc/box/inner
  // and only /inner is appended to the mount point.
  const char kNamespacedMounts[] =
      "30 24 0:26 /lxc/box /sys/fs/cgroup rw - cgroup2 c rw\n";
  struct Case {
    const char *procCgroup, *mounts;
    zundervik::CgroupHierarchy hierarchy;
    const char *directory, *mountPoint;
  };
  using zundervik::CgroupHierarchy;
  // Where the process's line or the matching mount is lacking, both the directory and the mount
  // point are expected empty.
  const Case kCases[] = {
      {kV1Cgroup, kV1Mounts, CgroupHierarchy::kMemory, "/sys/fs/cgroup/memory/jobs/a1",
       "/sys/fs/cgroup/memory"},
      {kV1Cgroup, kV1Mounts, CgroupHierarchy::kUnified, "/sys/fs/cgroup/unified",
       "/sys/fs/cgroup/unified"},
      {kV2Cgroup, kV2Mounts, CgroupHierarchy::kUnified,
       "/sys/fs/cgroup/user.slice/job.scope", "/sys/fs/cgroup"},
      {kV2Cgroup, kV2Mounts, CgroupHierarchy::kMemory, "", ""},
      {kNamespaced, kNamespacedMounts, CgroupHierarchy::kUnified, "/sys/fs/cgroup/inner",
       "/sys/fs/cgroup"},
      {"", kV2Mounts, CgroupHierarchy::kUnified, "", ""},
      {kV2Cgroup, "", CgroupHierarchy::kUnified, "", ""},
  };
  for (const Case& c : kCases) {
    // Declared anew for each case, so that a mount point found by an earlier case cannot pass for
    // this one's.
    std::string mountPoint;
    EXPECT_EQ(
        zundervik::cgroupDirectory(c.procCgroup, c.mounts, c.hierarchy, &mountPoint),
        c.directory)
        << c.procCgroup;
    EXPECT_EQ(mountPoint, c.mountPoint) << c.procCgroup;
  }
}

// The room of a cgroup v2 directory and of every one above it.
TEST(CgroupRoom, SmallestOfEveryLimitThatApplies) {
  zundervik::testing::ScratchDir dir;
  const std::filesystem::path root = dir.path();
  const std::filesystem::path job = root / "slice" / "job";
  std::filesystem::create_directories(job);
  using zundervik::testing::writeFile;
  writeFile(root / "slice" / "memory.max", std::to_string(120 * kMiB) + "\n");
  writeFile(root / "slice" / "memory.current", std::to_string(20 * kMiB) + "\n");
  // "max" is no limit, so the 5 MiB used here do not matter yet and the parent decides: 120 - 20 =
  // 100 MiB.
  writeFile(job / "memory.max", "max\n");
  writeFile(job / "memory.current", std::to_string(5 * kMiB) + "\n");
  EXPECT_EQ(zundervik::cgroupV2Room(job.string(), root.string()), 100 * kMiB)
      << "the limit of the parent";
  writeFile(job / "memory.max", std::to_string(50 * kMiB) + "\n");
  // Now the job's own 50 - 5 = 45 MiB is less than the parent's 100.
  EXPECT_EQ(zundervik::cgroupV2Room(job.string(), root.string()), 45 * kMiB);
  // The root has no limit file, and the limits below it do not apply to it: no value, rather than
  // zero.
  EXPECT_EQ(zundervik::cgroupV2Room(root.string(), root.string()), std::nullopt);
}

// cgroup v1: a job in a child of a cgroup limited to 256 MiB, whose other
// child (a sibling job) holds 180 MiB. The parent's usage counts both
// children, so the room is what the parent has left, not what the job's own
// usage leaves under the hierarchical limit.
TEST(CgroupRoom, V1LimitOfAParentLessTheUsageOfAllBelowIt) {
  zundervik::testing::ScratchDir dir;
  using zundervik::testing::writeFile;
  const std::filesystem::path mount = dir.path() / "memory";
  const std::filesystem::path parent = mount / "batch";
  const std::filesystem::path job = parent / "job";
  std::filesystem::create_directories(job);
  std::filesystem::create_directories(parent / "sibling");
  // Version 1 has no word for "no limit"; a huge number stands in its place and must not be taken
  // for a real room.
  const std::string noLimit = "9223372036854771712\n";
  const auto mib = [](std::size_t n) { return std::to_string(n * kMiB) + "\n"; };
  writeFile(mount / "memory.limit_in_bytes", noLimit);
  writeFile(mount / "memory.usage_in_bytes", mib(5000));  // the whole machine
  writeFile(parent / "memory.limit_in_bytes", mib(256));
  // The job's 10 MiB and the sibling's 180.
  writeFile(parent / "memory.usage_in_bytes", mib(190));
  writeFile(parent / "sibling" / "memory.limit_in_bytes", noLimit);
  writeFile(parent / "sibling" / "memory.usage_in_bytes", mib(180));
  writeFile(job / "memory.limit_in_bytes", noLimit);
  writeFile(job / "memory.usage_in_bytes", mib(10));
  // The argument brings its own line end. The memsw line has a similar name and a far larger
  // number, so mixing the two up would show in the room.
  const auto stat = [](const std::string& hierarchical) {
    return "cache 0\nrss 1\nhierarchical_memory_limit " + hierarchical +
           "hierarchical_memsw_limit 9223372036854771712\n";
  };
  writeFile(job / "memory.stat", stat(mib(256)));

  struct Case {
    const char* what;
    std::filesystem::path directory, mountPoint;
    std::optional<std::size_t> room;
  };
  // From the job up to the mount, the parent leaves 256 - 190 = 66 MiB. With the mount at the job
  // itself the parent's files are out of reach, and only memory.stat still tells of the 256 MiB,
  // less the job's own 10.
  const Case kCases[] = {
      {"the parent's limit less all its children use", job, mount, 66 * kMiB},
      {"the parent itself", parent, mount, 66 * kMiB},
      {"a mount at the job's cgroup: the hierarchical limit", job, job, 246 * kMiB},
      {"no limit at or above the mount point", mount, mount, std::nullopt},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(zundervik::cgroupV1Room(c.directory.string(), c.mountPoint.string()),
              c.room)
        << c.what;
  }

  // The job's own limit, when it is the tightest.
  writeFile(job / "memory.limit_in_bytes", mib(64));
  EXPECT_EQ(zundervik::cgroupV1Room(job.string(), mount.string()), 54 * kMiB);
  // The job's usage past its parent's limit (a race with the kernel's
  // reclaim): no room, not a wrapped-around number.
  writeFile(parent / "memory.usage_in_bytes", mib(300));
  EXPECT_EQ(zundervik::cgroupV1Room(job.string(), mount.string()), 0u);
  // No limit anywhere.
  writeFile(parent / "memory.limit_in_bytes", noLimit);
  // The limit in memory.stat has to go as well: left at 256 MiB, it would still give a room.
  writeFile(job / "memory.limit_in_bytes", noLimit);
  writeFile(job / "memory.stat", stat(noLimit));
  EXPECT_EQ(zundervik::cgroupV1Room(job.string(), mount.string()), std::nullopt);
}

}  // namespace
