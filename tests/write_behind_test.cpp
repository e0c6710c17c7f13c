#include "write_behind.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "test_support.h"

namespace {

using zundervik::ByteBuffer;
using zundervik::WriteBehind;
using zundervik::testing::readFile;
using zundervik::testing::ScratchDir;

// Blocks for two files, queued in turns and more than the queue holds,
// arrive in order; each caller gets an empty buffer back at once.
TEST(WriteBehind, BlocksArriveInOrderPerFile) {
  WriteBehind* writer = WriteBehind::instance();
  ASSERT_NE(writer, nullptr);
  ScratchDir dir;
  const std::string names[] = {"a", "b"};
  int fds[2];
  std::string expected[2];
  std::atomic<int> errors[2] = {0, 0};
  for (int f = 0; f < 2; ++f) {
    fds[f] = ::open((dir.path() / names[f]).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fds[f], 0);
  }
  for (int i = 0; i < 40; ++i) {
    const int f = i % 2;
    const std::string text = std::to_string(i) + ":" +
                             std::string(70000 + i, static_cast<char>('a' + i % 26)) +
                             "\n";
    expected[f] += text;
    ByteBuffer block;
    block.append(text);
    writer->queue(fds[f], &block, &errors[f]);
    EXPECT_TRUE(block.empty());
  }
  writer->waitUntilWritten();
  for (int f = 0; f < 2; ++f) {
    ::close(fds[f]);
    EXPECT_EQ(errors[f], 0);
    EXPECT_TRUE(readFile(dir.path() / names[f]) == expected[f]) << names[f];
  }
}

// A write that fails leaves its errno, the first one only, with its caller.
TEST(WriteBehind, FailedWriteIsReported) {
  WriteBehind* writer = WriteBehind::instance();
  ASSERT_NE(writer, nullptr);
  ScratchDir dir;
  const std::string path = (dir.path() / "read-only").string();
  zundervik::testing::writeFile(path, "x");
  int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::atomic<int> error{0};
  ByteBuffer block;
  block.append("data");
  writer->queue(fd, &block, &error);
  writer->waitUntilWritten();
  EXPECT_EQ(error, EBADF);
  ::close(fd);
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  ::close(pipeFds[0]);
  block.append("more");
  writer->queue(pipeFds[1], &block, &error);  // EPIPE (SIGPIPE is blocked there)
  writer->waitUntilWritten();
  EXPECT_EQ(error, EBADF);
  ::close(pipeFds[1]);
  EXPECT_EQ(readFile(path), "x");
}

}  // namespace
