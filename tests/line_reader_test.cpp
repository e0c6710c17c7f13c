#include "line_reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

using zundervik::LineReader;
using zundervik::testing::ScratchDir;
using zundervik::testing::writeFile;

struct Read {
  std::string line;
  bool ended;  // a line feed ended it

  bool operator==(const Read& other) const {
    return line == other.line && ended == other.ended;
  }
};

std::vector<Read> readAllLines(const std::string& contents, bool dropCr) {
  ScratchDir dir;
  writeFile(dir.path() / "f", contents);
  LineReader reader;
  EXPECT_TRUE(reader.open((dir.path() / "f").string()));
  reader.setDropCarriageReturn(dropCr);
  std::vector<Read> reads;
  std::string_view line;
  for (bool more = true; more;) {
    more = reader.readLine(&line);
    reads.push_back({std::string(line), more});
  }
  return reads;
}

struct ReaderCase {
  const char* contents;
  bool dropCr;
  std::vector<Read> reads;
};

TEST(LineReader, LinesAndTheReadThatMeetsTheEnd) {
  static const ReaderCase kCases[] = {
      {"", false, {{"", false}}},
      {"a", false, {{"a", false}}},
      {"a\n", false, {{"a", true}, {"", false}}},
      {"a\nb", false, {{"a", true}, {"b", false}}},
      {"\n\n", false, {{"", true}, {"", true}, {"", false}}},
      {"a\r\nb\r\n", true, {{"a", true}, {"b", true}, {"", false}}},
      {"a\r\nb\r\n", false, {{"a\r", true}, {"b\r", true}, {"", false}}},
      {"a\r\nb\r", true, {{"a", true}, {"b\r", false}}},  // no LF after the last CR
      {"\r\n", true, {{"", true}, {"", false}}},
      {"a\rb\n", true, {{"a\rb", true}, {"", false}}},
  };
  for (const ReaderCase& c : kCases) {
    EXPECT_EQ(readAllLines(c.contents, c.dropCr), c.reads)
        << "contents [" << c.contents << "]";
  }
}

// Lines that straddle the reader's buffer, and one far longer than it.
TEST(LineReader, LinesAcrossAndBeyondTheBuffer) {
  std::string contents;
  std::vector<Read> expected;
  for (int i = 0; i < 40000; ++i) {
    std::string line(static_cast<std::size_t>(i % 23), static_cast<char>('a' + i % 26));
    contents += line + "\n";
    expected.push_back({line, true});
  }
  std::string huge(1 << 20, 'h');
  contents += huge + "\nend";
  expected.push_back({huge, true});
  expected.push_back({"end", false});
  EXPECT_TRUE(readAllLines(contents, true) == expected);
}

// readLines takes whole lines that fit in its block, across the reader's
// buffer, and leaves a line that does not fit to readLine: read by turns,
// the lines are those readLine alone gives, the last unterminated one too.
TEST(LineReader, ReadLinesTakesTheWholeLinesThatFit) {
  std::string contents;
  for (int i = 0; i < 30000; ++i) {
    contents.append(static_cast<std::size_t>(i % 37), static_cast<char>('a' + i % 26));
    contents += i % 1000 == 999 ? std::string(300000, 'l') + "\n" : "\n";
  }
  contents += "end";
  const std::vector<Read> expected = readAllLines(contents, false);
  ScratchDir dir;
  writeFile(dir.path() / "f", contents);
  for (const std::size_t most : {std::size_t{1}, std::size_t{20}, std::size_t{4096},
                                 std::size_t{(1 << 18) + 7}, std::size_t{1} << 22}) {
    SCOPED_TRACE(testing::Message() << "blocks of " << most << " bytes");
    LineReader reader;
    ASSERT_TRUE(reader.open((dir.path() / "f").string()));
    std::vector<Read> reads;
    std::size_t blocks = 0;
    for (bool more = true; more;) {
      std::string block;
      const std::size_t count = reader.readLines(&block, most);
      if (count > 0) {
        ++blocks;
        ASSERT_LE(block.size(), most);
        ASSERT_EQ(block.back(), '\n');
        const std::size_t before = reads.size();
        std::string_view rest = block;
        for (std::size_t end; (end = rest.find('\n')) != std::string_view::npos;) {
          reads.push_back({std::string(rest.substr(0, end)), true});
          rest.remove_prefix(end + 1);
        }
        ASSERT_EQ(reads.size() - before, count);
        continue;
      }
      std::string_view line;
      more = reader.readLine(&line);
      reads.push_back({std::string(line), more});
    }
    EXPECT_TRUE(reads == expected);
    if (most > 40) {
      EXPECT_GT(blocks, 0u);
    }
  }
  // A reader that drops carriage returns leaves every line to readLine.
  LineReader dropping;
  ASSERT_TRUE(dropping.open((dir.path() / "f").string()));
  dropping.setDropCarriageReturn(true);
  std::string block;
  EXPECT_EQ(dropping.readLines(&block, 1 << 20), 0u);
  EXPECT_TRUE(block.empty());
}

// readAll takes the rest after some lines were read, counting its line
// feeds, also when the rest spans many read blocks.
TEST(LineReader, ReadAllAfterSomeLines) {
  struct Case {
    std::string contents;
    int linesFirst;
    std::string rest;
    std::size_t lineFeeds;
  };
  const std::string bigRest =
      std::string(3000000, 'x') + "\n" + std::string(700000, '\n') + "y";
  const Case kCases[] = {
      {"", 0, "", 0},
      {"a\nb\nc", 0, "a\nb\nc", 2},
      {"a\nb\nc\n", 2, "c\n", 1},
      {"a\n", 1, "", 0},
      {"a\n" + bigRest, 1, bigRest, 700001},
  };
  for (const Case& c : kCases) {
    ScratchDir dir;
    writeFile(dir.path() / "f", c.contents);
    LineReader reader;
    ASSERT_TRUE(reader.open((dir.path() / "f").string()));
    std::string_view line;
    for (int i = 0; i < c.linesFirst; ++i) reader.readLine(&line);
    std::string rest;
    EXPECT_EQ(reader.readAll(&rest), c.lineFeeds) << c.linesFirst;
    EXPECT_TRUE(rest == c.rest) << c.linesFirst;
  }
}

// readAll takes room for the file as its size has it, no more: room past
// its end would be zero-filled, each fresh page of it a fault.
TEST(LineReader, ReadAllTakesRoomForTheFileOnly) {
  for (const std::size_t bytes : {std::size_t{10}, std::size_t{300000}}) {
    ScratchDir dir;
    writeFile(dir.path() / "f", std::string(bytes - 1, 'x') + "\n");
    LineReader reader;
    ASSERT_TRUE(reader.open((dir.path() / "f").string()));
    std::string contents;
    EXPECT_EQ(reader.readAll(&contents), 1u);
    EXPECT_EQ(contents.size(), bytes);
    EXPECT_LT(contents.capacity(), bytes + 4096) << bytes;
  }
}

// A file without a size (a FIFO) is read by readAll to its end all the
// same, in blocks, however much comes.
TEST(LineReader, ReadAllReadsAFifoToItsEnd) {
  ScratchDir dir;
  const std::string fifo = (dir.path() / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string sent;
  for (int i = 0; i < 200000; ++i) sent += std::to_string(i) + ",'row'\n";
  std::thread writer([&] {
    std::ofstream out(fifo, std::ios::binary);
    out << sent;
  });
  LineReader reader;
  ASSERT_TRUE(reader.open(fifo));
  std::string contents;
  EXPECT_EQ(reader.readAll(&contents), 200000u);
  writer.join();
  EXPECT_TRUE(contents == sent) << contents.size() << " of " << sent.size();
}

TEST(LineReader, MissingFileAndFolder) {
  ScratchDir dir;
  LineReader missing;
  EXPECT_FALSE(missing.open((dir.path() / "nothing").string()));
  EXPECT_EQ(errno, ENOENT);
  LineReader folder;
  EXPECT_FALSE(folder.open(dir.path().string()));
  EXPECT_EQ(errno, EISDIR);
}

// Pieces of every size around the 256 KiB block, written as text, as a
// line and as a line of two parts, arrive in order, to a file that is
// written on the background thread and to one opened for appending.
// The lines cut on several threads, the text cut at line ends into as
// many stretches (a byte a thread at least), are those cut alone: empty
// lines, a long line across stretches, no line feed at the end, none at
// all.
TEST(TerminatedLines, CutOnManyThreadsAsAlone) {
  const std::string longLine(5000, 'x');
  const std::string kTexts[] = {"",
                                "no line feed",
                                "\n",
                                "\n\n\n",
                                "a\nb\n",
                                "a\nbb\nccc\n\ndddd\nunended",
                                longLine + "\nshort\n" + longLine + "\n" + longLine,
                                "one\n" + longLine + longLine + "\n"};
  for (const std::string& text : kTexts) {
    const std::vector<std::string_view> alone = zundervik::terminatedLines(text);
    for (unsigned threads : {2u, 3u, 8u, 16u}) {
      for (std::size_t bytesPerThread :
           {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
        const std::vector<std::string_view> cut =
            zundervik::terminatedLines(text, threads, bytesPerThread);
        ASSERT_EQ(cut.size(), alone.size())
            << threads << " threads: " << text.substr(0, 40);
        for (std::size_t i = 0; i < cut.size(); ++i) {
          // The same views: the same bytes of the text, not equal copies.
          EXPECT_EQ(cut[i].data(), alone[i].data()) << i;
          EXPECT_EQ(cut[i].size(), alone[i].size()) << i;
        }
      }
    }
  }
}

}  // namespace
