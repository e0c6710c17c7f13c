/*
 * Checks the function that assigns keys to partitions, then the class that writes lines to one
 * file per partition. The function must stay in range, repeat its answers, spread keys evenly and
 * split differently at each level. The class is driven by add, then close, and only then are
 * files, counts and errors examined.
 */
#include "partition_files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "fault_file_system.h"
#include "job_error.h"
#include "test_support.h"

namespace {

using zundervik::JobError;
using zundervik::PartitionFiles;
using zundervik::partitionOf;
using zundervik::WorkFiles;
using zundervik::testing::FaultFileSystem;
using zundervik::testing::FileSystemInUse;
using zundervik::testing::readFile;
using zundervik::testing::ScratchDir;

std::vector<std::string> numberedKeys(int count) {
  std::vector<std::string> keys;
  for (int i = 0; i < count; ++i) keys.push_back(std::to_string(i));
  return keys;
}

TEST(PartitionOf, InRangeAndTheSameEachTime) {
  // With a count of 1 the only valid answer is 0; 3 and 7 cover counts that are not powers of two.
  for (std::size_t count : {1u, 2u, 3u, 7u, 32u}) {
    for (unsigned level = 0; level < 3; ++level) {
      for (const std::string& key :
           {std::string(), std::string("'x'"), std::string(40, 'k')}) {
        const std::size_t p = partitionOf(key, level, count);
        EXPECT_LT(p, count);
        EXPECT_EQ(p, partitionOf(key, level, count));
      }
    }
  }
}

TEST(PartitionOf, SpreadsKeysEvenly) {
  constexpr std::size_t kCount = 32;
  std::vector<int> sizes(kCount, 0);
  for (const std::string& key : numberedKeys(32000)) ++sizes[partitionOf(key, 0, kCount)];
  // 32000 keys over 32 partitions average 1000, so each may stray by less than 20 percent.
  for (int size : sizes) {
    EXPECT_GT(size, 800);
    EXPECT_LT(size, 1200);
  }
}

// A second partitioning must split what the first put together, or a
// partition too large for memory would stay one.
TEST(PartitionOf, TheNextLevelSplitsAPartition) {
  constexpr std::size_t kCount = 8;
  std::set<std::size_t> nextLevel;
  int together = 0;
  for (const std::string& key : numberedKeys(4000)) {
    if (partitionOf(key, 0, kCount) != 3) continue;
    ++together;
    nextLevel.insert(partitionOf(key, 1, kCount));
  }
  // About 4000 / 8 = 500 keys should share partition 3. If the level were ignored, they would all
  // land in 3 again and the set would hold one value instead of 8.
  EXPECT_GT(together, 300);
  EXPECT_EQ(nextLevel.size(), kCount);
}

// In a scratch directory, with the job's work files.
class PartitionFilesTest : public zundervik::testing::InScratchDirectory {
 protected:
  PartitionFilesTest() { files.protect("in.txt", ".", "out.txt"); }
  // Declared in the derived class, so it is destroyed before the base fixture's scratch directory.
  WorkFiles files;
};

TEST_F(PartitionFilesTest, KeepsEachPartitionsLinesInOrderAndCountsThem) {
  PartitionFiles parts(files,
                       {"tmp_tovrenk_(p 0)", "tmp_tovrenk_(p 1)", "tmp_tovrenk_(p 2)"});
  parts.add(2, "7 ", "a,b");
  // Two empty pieces still make a line: a lone newline, which is counted.
  parts.add(0, "", "");
  parts.add(2, "", "c");
  // Longer than a buffer: written in more than one piece.
  const std::string wide(PartitionFiles::kBufferBytes + 10, 'w');
  parts.add(0, "", wide);
  parts.close();
  EXPECT_EQ(readFile("tmp_tovrenk_(p 0)"), "\n" + wide + "\n");
  EXPECT_EQ(readFile("tmp_tovrenk_(p 1)"), "");
  EXPECT_EQ(readFile("tmp_tovrenk_(p 2)"), "7 a,b\nc\n");
  EXPECT_EQ(parts.lines(0), 2u);
  // The extra 2 are the newlines of the empty line and the wide one.
  EXPECT_EQ(parts.bytes(0), wide.size() + 2);
  EXPECT_EQ(parts.lines(1), 0u);
  EXPECT_EQ(parts.lines(2), 2u);
  // "7 a,b" with its newline is 6 bytes and "c" with its newline is 2.
  EXPECT_EQ(parts.bytes(2), 8u);
  for (std::size_t p = 0; p < parts.count(); ++p) parts.remove(p);
  EXPECT_TRUE(dir.listing().empty());
}

TEST_F(PartitionFilesTest, AFailedWriteIsAJobError) {
  FaultFileSystem faults;
  faults.failWrite("tmp_tovrenk_(p 1)", 0, ENOSPC);
  // Declared after the faults it points to and before the partition files, so those are opened,
  // written and destroyed while the faults are in force.
  FileSystemInUse use(&faults);
  PartitionFiles parts(files, {"tmp_tovrenk_(p 0)", "tmp_tovrenk_(p 1)"});
  parts.add(0, "", "x");
  parts.add(1, "", "y");
  try {
    // Both adds stand outside the try, so the error for such short lines is expected only here,
    // and it must name the file that failed.
    parts.close();
    FAIL() << "no error";
  } catch (const JobError& error) {
    EXPECT_NE(error.message.find("tmp_tovrenk_(p 1)"), std::string::npos)
        << error.message;
    EXPECT_NE(error.message.find("No space left"), std::string::npos) << error.message;
  }
}

}  // namespace
