// Runs of the real binary under signals and in parallel.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace {

using zundervik::testing::Child;
using zundervik::testing::finishProcess;
using zundervik::testing::readFile;
using zundervik::testing::readUntil;
using zundervik::testing::runProcess;
using zundervik::testing::ScratchDir;
using zundervik::testing::startProcess;
using zundervik::testing::writeFile;

// Two tables without a common column whose cross product takes a while to
// write but has a single distinct row, "1,2".
std::string slowInput(int leftRows, int rightRows) {
  std::string text = "join(A, B)\nA(x int)\n";
  for (int i = 0; i < leftRows; ++i) text += "1\n";
  text += "B(y int)\n";
  for (int i = 0; i < rightRows; ++i) text += "2\n";
  return text;
}

bool hasWorkOrTempFile(const ScratchDir& dir) {
  for (const std::string& name : dir.listing()) {
    if (name.rfind("tmp_tovrenk_", 0) == 0) return true;
  }
  return false;
}

TEST(Reliability, SignalStopsTheJobAndRemovesItsFiles) {
  for (int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signalNumber);
    ScratchDir dir;
    writeFile(dir.path() / "in.txt", slowInput(3000, 3000));
    // On a terminal every trace line arrives at once, so the join is known
    // to be under way when the signal is sent.
    Child child = startProcess({ZUNDERVIK_BINARY, "in.txt", "out.txt"}, dir.path(), true);
    std::string out;
    readUntil(child, "result schema:", &out);
    ASSERT_EQ(::kill(child.pid, signalNumber), 0);
    auto result = finishProcess(child, out);

    EXPECT_EQ(result.status, 128 + signalNumber) << result.err;
    EXPECT_FALSE(hasWorkOrTempFile(dir)) << "left: " << dir.listing().size() << " files";
    EXPECT_EQ(readFile(dir.path() / "out.txt").find("result("), std::string::npos);
    EXPECT_EQ(result.out.find("Normal EXIT"), std::string::npos);
    EXPECT_NE(result.err.find("interrupted by signal"), std::string::npos);
  }
}

TEST(Reliability, SecondRunInTheSameDirectoryWaitsForTheFirst) {
  ScratchDir dir;
  writeFile(dir.path() / "big.txt", slowInput(2500, 1000));
  writeFile(dir.path() / "small.txt", "join(A)\nA(x int)\n7\n");

  Child first =
      startProcess({ZUNDERVIK_BINARY, "big.txt", "big_out.txt"}, dir.path(), true);
  std::string firstOut;
  readUntil(first, "result schema:", &firstOut);
  auto second =
      runProcess({ZUNDERVIK_BINARY, "small.txt", "small_out.txt"}, dir.path(), false);
  auto firstResult = finishProcess(first, firstOut);

  EXPECT_EQ(firstResult.status, 0) << firstResult.err;
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_NE(second.err.find("waiting"), std::string::npos) << second.err;
  std::string big = readFile(dir.path() / "big_out.txt");
  const std::string ending = "\nresult(x int,y int)\n1,2\n";
  ASSERT_GT(big.size(), ending.size());
  EXPECT_EQ(big.substr(big.size() - ending.size()), ending);
  EXPECT_EQ(readFile(dir.path() / "small_out.txt"),
            "join(A)\nA(x int)\n7\n\n\nresult(x int)\n7\n");
  EXPECT_FALSE(hasWorkOrTempFile(dir));
}

}  // namespace
