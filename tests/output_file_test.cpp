/*
 * Writes a long random mix of pieces through one output file, mirrors every write in a string, and
 * compares the two after the close. The truncating pass runs first and the appending pass second,
 * on the same path.
 */
#include "output_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using zundervik::OutputFile;
using zundervik::testing::readFile;
using zundervik::testing::ScratchDir;
using zundervik::testing::writeFile;

TEST(OutputFile, PiecesAroundTheBlockArriveInOrder) {
  // From empty pieces up to 600000 bytes; 262143 and 262145 lie one byte either side of 256 KiB.
  static const std::size_t kSizes[] = {0,    1,      7,      16,     31,    33,
                                       4000, 200000, 262143, 262145, 600000};
  std::mt19937 random(3);
  ScratchDir dir;
  const std::string path = (dir.path() / "out").string();
  writeFile(path, "kept\n");
  for (OutputFile::Mode mode : {OutputFile::Mode::kTruncate, OutputFile::Mode::kAppend}) {
    std::string expected = mode == OutputFile::Mode::kAppend ? "kept\n" : "";
    // The first pass left its own output here, so appending needs the known start put back.
    if (mode == OutputFile::Mode::kAppend) writeFile(path, expected);
    OutputFile file;
    file.open(path, mode);
    for (int i = 0; i < 300; ++i) {
      auto piece = [&] {
        return std::string(kSizes[random() % std::size(kSizes)],
                           static_cast<char>('a' + random() % 26));
      };
      const std::string first = piece(), second = piece();
      switch (random() % 3) {
        case 0:
          file.write(first);
          expected += first;
          break;
        case 1:
          file.writeLine(first);
          expected += first + "\n";
          break;
        default:
          file.writeLine(first, second);
          expected += first + second + "\n";
      }
    }
    file.close();
    // Compared as a bool, since a mismatch would otherwise print tens of megabytes.
    EXPECT_TRUE(readFile(path) == expected) << "mode " << static_cast<int>(mode);
  }
}

}  // namespace
