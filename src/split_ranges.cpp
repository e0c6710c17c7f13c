#include "split_ranges.h"

#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <type_traits>

#include "comma_fields.h"
#include "interrupt.h"
#include "side_by_side.h"

namespace zundervik {

SplitWorkers& defaultSplitWorkers() {
  static SplitWorkers workers;
  return workers;
}

namespace {

// Bytes a range holds beside its text at most: its rows' copy and its
// line ends (a line has at least one byte).
constexpr std::size_t kRangeCostFactor = 3;

std::size_t rangesInFlightOf(const SplitWorkers& workers) {
  const std::size_t threads = std::max(workers.threads, 1u);
  return std::max<std::size_t>(
      workers.rangesInFlight == 0 ? 2 * threads : workers.rangesInFlight, 2);
}

bool startsDataRow(char first) { return first == '\'' || (first >= '0' && first <= '9'); }

std::string_view trimBlanks(std::string_view text) {
  const std::size_t first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(' ');
  return text.substr(first, last - first + 1);
}

// An array of trivial elements in pages of its own, handed back to the
// system when it is freed: the ranges' room is taken once, reused for
// every range, and gone when the split ends (not left in the heap beside
// what the join takes next).
template <typename T>
class PageArray {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  PageArray() = default;
  ~PageArray() { release(); }
  PageArray(const PageArray&) = delete;
  PageArray& operator=(const PageArray&) = delete;

  T* data() { return data_; }
  const T* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  void clear() { size_ = 0; }
  void resize(std::size_t count) {
    reserve(count);
    size_ = count;
  }
  // Room for `count` elements, keeping the contents; throws bad_alloc.
  void reserve(std::size_t count) {
    if (count <= capacity_) return;
    const std::size_t grown = std::max(count, capacity_ + capacity_ / 2);
    // Grown in place or moved by the page tables, never copied: a line as
    // long as a line may be is held once.
#ifdef __SANITIZE_THREAD__
    // The thread sanitizer does not follow pages that mremap moves: it
    // would take the next mapping there for the moved one. Copied here.
    void* room = ::mmap(nullptr, grown * sizeof(T), PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (room == MAP_FAILED) throw std::bad_alloc();
    if (data_ != nullptr) {
      std::memcpy(room, data_, size_ * sizeof(T));
      ::munmap(data_, capacity_ * sizeof(T));
    }
#else
    void* room =
        data_ == nullptr
            ? ::mmap(nullptr, grown * sizeof(T), PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
            : ::mremap(data_, capacity_ * sizeof(T), grown * sizeof(T), MREMAP_MAYMOVE);
    if (room == MAP_FAILED) throw std::bad_alloc();
#endif
    data_ = static_cast<T*>(room);
    capacity_ = grown;
  }
  void push_back(T value) {
    if (size_ == capacity_) reserve(size_ + 1);
    data_[size_++] = value;
  }
  T& operator[](std::size_t i) { return data_[i]; }
  T operator[](std::size_t i) const { return data_[i]; }

 private:
  void release() {
    if (data_ != nullptr) ::munmap(data_, capacity_ * sizeof(T));
    data_ = nullptr;
    capacity_ = 0;
  }
  T* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// One range on its way: read, scanned for its lines and headers, given
// its first line and the shape its rows start with, parsed, taken.
struct Range {
  std::uint64_t index = 0;
  PageArray<char> text;      // whole lines; its copy's bytes once parsed
  bool lineTooLong = false;  // the line after it is longer than a line may be
  // The scan: where each line ends (its line feed), and the headers.
  PageArray<std::size_t> lineEnds;
  std::vector<std::size_t> headerLines;  // numbers within the range, from 0
  std::vector<std::shared_ptr<const SectionShape>> headerShapes;
  std::vector<std::string> headerTexts;
  // The parse.
  std::shared_ptr<const SectionShape> startShape;
  PageArray<char> trimmedRows;
  ParsedRange parsed;
  bool ready = false;  // parsed; guarded by the split's mutex
};

void scanLines(Range& range, const ShapeOfHeader& shapeOf) {
  range.lineEnds.clear();
  range.headerLines.clear();
  range.headerShapes.clear();
  range.headerTexts.clear();
  range.lineEnds.reserve(range.text.size() / 16 + 16);
  const char* text = range.text.data();
  const std::size_t size = range.text.size();
  for (std::size_t start = 0; start < size;) {
    const auto* feed =
        static_cast<const char*>(std::memchr(text + start, '\n', size - start));
    const std::size_t end = static_cast<std::size_t>(feed - text);
    std::size_t contentEnd = end;
    if (contentEnd > start && text[contentEnd - 1] == '\r') --contentEnd;
    std::size_t first = start;
    while (first < contentEnd && text[first] == ' ') ++first;
    if (first < contentEnd && !startsDataRow(text[first])) [[unlikely]] {
      const std::string_view header =
          trimBlanks(std::string_view(text + start, contentEnd - start));
      range.headerLines.push_back(range.lineEnds.size());
      range.headerTexts.emplace_back(header);
      range.headerShapes.push_back(std::make_shared<const SectionShape>(shapeOf(header)));
    }
    range.lineEnds.push_back(end);
    start = end + 1;
  }
}

class RunBuilder {
 public:
  RunBuilder(Range& range, bool notesLines) : range_(range), notesLines_(notesLines) {}

  void start(std::shared_ptr<const SectionShape> shape) {
    RowRun& run = range_.parsed.runs.emplace_back();
    run.shape = std::move(shape);
    run.values.start(run.shape->forms);
    run_ = &run;
  }

  void add(std::string_view row, long line) {
    RowRun& run = *run_;
    const SectionShape& shape = *run.shape;
    if (shape.rows != SectionShape::Rows::kKept) [[unlikely]] {
      if (shape.rows == SectionShape::Rows::kBeforeHeader) {
        if (run.linesBeforeHeader.size() < RowRun::kLinesKept)
          run.linesBeforeHeader.push_back(line);
        ++run.rowsBeforeHeader;
      }
      return;
    }
    // The row with its line feed as it stands in the copy's bytes, or
    // trimmed of blanks at its end, apart.
    const char* text = range_.text.data();
    std::vector<RowPiece>& pieces = run.pieces;
    const auto begin = static_cast<std::size_t>(row.data() - text);
    const std::size_t end = begin + row.size();
    if (text[end] == '\n') [[likely]] {
      if (!pieces.empty() && !pieces.back().trimmed && pieces.back().end == begin) {
        pieces.back().end = end + 1;
      } else {
        pieces.push_back({false, begin, end + 1});
      }
    } else {
      PageArray<char>& bytes = range_.trimmedRows;
      const std::size_t at = bytes.size();
      bytes.resize(at + row.size() + 1);
      std::memcpy(bytes.data() + at, row.data(), row.size());
      bytes[at + row.size()] = '\n';
      if (!pieces.empty() && pieces.back().trimmed && pieces.back().end == at) {
        pieces.back().end = bytes.size();
      } else {
        pieces.push_back({true, at, bytes.size()});
      }
    }
    if (notesLines_) [[unlikely]] {
      auto& runs = run.lineRuns;
      const auto number = static_cast<std::uint64_t>(run.rows);
      if (runs.empty() ||
          runs.back().second + static_cast<long>(number - runs.back().first) != line)
        runs.emplace_back(number, line);
    }
    ++run.rows;
    if (shape.columnCount < 0) return;
    const int values = countCommas(row) + 1;
    if (values != shape.schemaColumns && run.firstUnfitLine == 0) [[unlikely]]
      run.firstUnfitLine = line;
    if (run.firstNulLine == 0 && std::memchr(row.data(), '\0', row.size()) != nullptr)
        [[unlikely]]
      run.firstNulLine = line;
    if (values != shape.columnCount) [[unlikely]] {
      if (run.oddRows++ == 0) {
        run.firstOddLine = line;
        run.firstOddRow.assign(row);
      }
    } else if (run.values.checks()) {
      run.values.check(row, line);
    }
  }

 private:
  Range& range_;
  bool notesLines_;
  RowRun* run_ = nullptr;
};

// Parses a scanned range whose first line and first shape are known: its
// copy's bytes made in place (carriage returns before line feeds
// dropped), its rows and headers.
void parseRange(Range& range, bool notesLines) {
  ParsedRange& parsed = range.parsed;
  parsed.runs.clear();
  parsed.headers.clear();
  parsed.lines = static_cast<long>(range.lineEnds.size());
  range.trimmedRows.clear();
  RunBuilder runs(range, notesLines);
  runs.start(range.startShape);
  char* text = range.text.data();
  std::size_t written = 0;  // the copy's bytes so far, in place
  std::size_t start = 0;
  std::size_t nextHeader = 0;
  for (std::size_t i = 0; i < range.lineEnds.size(); ++i) {
    if ((i & 4095) == 4095) stopIfSignalled();
    const std::size_t end = range.lineEnds[i];
    std::size_t length = end - start;
    if (length > 0 && text[end - 1] == '\r') --length;
    if (written != start) std::memmove(text + written, text + start, length);
    text[written + length] = '\n';
    const std::string_view line(text + written, length);
    written += length + 1;
    start = end + 1;
    const long lineNumber = parsed.firstLine + static_cast<long>(i);
    if (nextHeader < range.headerLines.size() && range.headerLines[nextHeader] == i)
        [[unlikely]] {
      parsed.headers.push_back({lineNumber, std::move(range.headerTexts[nextHeader])});
      runs.start(range.headerShapes[nextHeader]);
      ++nextHeader;
      continue;
    }
    const std::string_view row = trimBlanks(line);
    if (row.empty()) continue;
    runs.add(row, lineNumber);
  }
  parsed.copy = std::string_view(text, written);
  parsed.trimmedRows =
      std::string_view(range.trimmedRows.data(), range.trimmedRows.size());
}

// The state the split's threads share.
class RangeSplit {
 public:
  RangeSplit(LineReader& input, const SplitWorkers& workers, long firstLine,
             bool notesLines, const ShapeOfHeader& shapeOf, const TakeRange& take)
      : input_(input),
        rangeBytes_(std::max<std::size_t>(workers.rangeBytes, 1)),
        lineLimit_(workers.longestLine == 0 ? LineReader::maxLineBytes()
                                            : workers.longestLine),
        waitsForNothing_(input.bytesLeft() != UINT64_MAX),
        notesLines_(notesLines),
        shapeOf_(shapeOf),
        take_(take),
        ranges_(rangesInFlightOf(workers)),
        chainShape_(std::make_shared<const SectionShape>()),
        chainLine_(firstLine) {}

  // The caller's part: reads the ranges, parses some, takes them in order.
  void lead() {
    try {
      while (leadOnce()) {
      }
    } catch (...) {
      fail(std::current_exception());
    }
    std::lock_guard lock(mutex_);
    finished_ = true;
    changed_.notify_all();
  }

  // A helper's part: parses ranges until there are no more.
  void help() {
    try {
      while (parseNext(/*wait=*/true)) {
      }
    } catch (...) {
      fail(std::current_exception());
    }
  }

  // Wakes every thread waiting for the chain: the split ends.
  void stopChain() {
    std::lock_guard chain(chainMutex_);
    chainStopped_ = true;
    chained_.notify_all();
  }

  // After every thread ended: what went wrong first, thrown; or the
  // input's last line.
  std::string result() {
    if (error_) std::rethrow_exception(error_);
    return std::move(lastLine_);
  }

 private:
  Range& slot(std::uint64_t index) { return ranges_[index % ranges_.size()]; }

  void fail(std::exception_ptr error) {
    {
      std::lock_guard lock(mutex_);
      if (!error_) error_ = std::move(error);
      stopped_ = true;
      changed_.notify_all();
    }
    stopChain();
  }

  // One step of the lead: take a range, read one, parse one or wait.
  // False once every range was taken.
  bool leadOnce() {
    stopIfSignalled();
    std::unique_lock lock(mutex_);
    if (stopped_) return false;
    if (taken_ < read_ && slot(taken_).ready) {
      Range& range = slot(taken_);
      lock.unlock();
      take_(range.parsed);
      if (range.lineTooLong)
        throw input_.lineTooLong(range.parsed.firstLine + range.parsed.lines, lineLimit_);
      lock.lock();
      range.ready = false;
      ++taken_;
      return true;
    }
    if (taken_ == read_ && endOfInput_) return false;
    // A pipe is read on only when that does not wait, or when every range
    // read is taken: what came is split before the job waits for more.
    if (!endOfInput_ && read_ - taken_ < ranges_.size() &&
        (waitsForNothing_ || taken_ == read_ || input_.readsWithoutWaiting())) {
      Range& range = slot(read_);
      lock.unlock();
      readRange(range);
      lock.lock();
      range.index = read_++;
      endOfInput_ = inputEnded_;
      changed_.notify_all();
      return true;
    }
    if (parsing_ < read_) {
      lock.unlock();
      parseNext(/*wait=*/false);
      return true;
    }
    // A thread that parses sees a signal within a few thousand lines.
    changed_.wait_for(lock, std::chrono::milliseconds(20));
    return true;
  }

  // Parses the next range read (waiting for one when `wait`); false when
  // there is none to come.
  bool parseNext(bool wait) {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (stopped_) return false;
      if (parsing_ < read_) break;
      if (!wait || endOfInput_ || finished_) return false;
      changed_.wait(lock);
    }
    Range& range = slot(parsing_++);
    lock.unlock();
    if (signalPending()) stopIfSignalled();
    scanLines(range, shapeOf_);
    {
      // The ranges' shapes and first lines follow from those before:
      // taken in turn, each once the one before it was scanned.
      std::unique_lock chain(chainMutex_);
      chained_.wait(chain, [&] { return chainNext_ == range.index || chainStopped_; });
      if (chainStopped_) return false;
      range.startShape = chainShape_;
      range.parsed.firstLine = chainLine_;
      chainLine_ += static_cast<long>(range.lineEnds.size());
      if (!range.headerShapes.empty()) chainShape_ = range.headerShapes.back();
      ++chainNext_;
      chained_.notify_all();
    }
    parseRange(range, notesLines_);
    lock.lock();
    range.ready = true;
    changed_.notify_all();
    return true;
  }

  // Reads the next range: the carried part of a line, then a block, cut
  // after its last line feed (a line longer than the block is read
  // whole). At the end of the input, what follows the last line feed is
  // the last line.
  void readRange(Range& range) {
    PageArray<char>& text = range.text;
    range.lineTooLong = false;
    text.resize(carry_.size());
    if (carry_.size() > 0) std::memcpy(text.data(), carry_.data(), carry_.size());
    carry_.clear();
    // From a pipe, the lines that came are a range of their own once the
    // next read would wait: they are split (and their headers make their
    // files) before the job waits for more, as line by line.
    const char* feed = nullptr;
    std::size_t want = text.size() + rangeBytes_;
    for (;;) {
      if (text.size() == want) {
        if (feed != nullptr) break;
        if (text.size() >= lineLimit_) break;  // one line, as long as a line may be
        want = std::min(2 * text.size(), lineLimit_ + 1);
      }
      const std::size_t had = text.size();
      text.resize(want);
      const std::size_t got = input_.readSome(text.data() + had, want - had);
      text.resize(had + got);
      if (got == 0) {
        inputEnded_ = true;
        break;
      }
      if (const void* last = memrchr(text.data() + had, '\n', got)) {
        feed = static_cast<const char*>(last);
      }
      if (feed != nullptr && !waitsForNothing_ && !input_.readsWithoutWaiting()) break;
    }
    const std::size_t cut =
        feed == nullptr ? 0 : static_cast<std::size_t>(feed - text.data()) + 1;
    std::size_t kept = cut;
    if (cut >= lineLimit_) {
      // A line as long as a line may be among them: the range ends before it.
      for (std::size_t start = 0; start < cut;) {
        const std::size_t end =
            static_cast<std::size_t>(static_cast<const char*>(std::memchr(
                                         text.data() + start, '\n', cut - start)) -
                                     text.data());
        if (end - start >= lineLimit_) {
          kept = start;
          range.lineTooLong = true;
          break;
        }
        start = end + 1;
      }
    }
    const std::size_t rest = text.size() - cut;
    if (!range.lineTooLong && rest >= lineLimit_) {
      range.lineTooLong = true;
    } else if (!range.lineTooLong && inputEnded_) {
      lastLine_.assign(text.data() + cut, rest);
    } else if (!range.lineTooLong) {
      carry_.resize(rest);
      if (rest > 0) std::memcpy(carry_.data(), text.data() + cut, rest);
    }
    if (range.lineTooLong) inputEnded_ = true;  // nothing after it is read
    text.resize(kept);
  }

  LineReader& input_;
  const std::size_t rangeBytes_;
  const std::size_t lineLimit_;
  const bool waitsForNothing_;  // a regular file: no read waits
  const bool notesLines_;
  const ShapeOfHeader& shapeOf_;
  const TakeRange& take_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Range> ranges_;
  std::uint64_t read_ = 0;     // ranges read
  std::uint64_t parsing_ = 0;  // ranges given to a thread to parse
  std::uint64_t taken_ = 0;    // ranges taken by the caller
  bool endOfInput_ = false;    // every range was read
  bool inputEnded_ = false;    // the same, the caller's own
  bool finished_ = false;
  bool stopped_ = false;
  std::exception_ptr error_;

  std::mutex chainMutex_;
  std::condition_variable chained_;
  std::uint64_t chainNext_ = 0;
  bool chainStopped_ = false;
  std::shared_ptr<const SectionShape> chainShape_;
  long chainLine_;

  PageArray<char> carry_;
  std::string lastLine_;
};

}  // namespace

std::uint64_t bytesInFlight(const SplitWorkers& workers) {
  return static_cast<std::uint64_t>(rangesInFlightOf(workers)) *
         std::max<std::size_t>(workers.rangeBytes, 1) * kRangeCostFactor;
}

std::string splitInRanges(LineReader& input, const SplitWorkers& workers, long firstLine,
                          bool notesLines, const ShapeOfHeader& shapeOf,
                          const TakeRange& take) {
  RangeSplit split(input, workers, firstLine, notesLines, shapeOf, take);
  onThreads(std::max(workers.threads, 1u), [&](unsigned t) {
    if (t == 0) {
      split.lead();
      split.stopChain();
    } else {
      split.help();
    }
  });
  return split.result();
}

}  // namespace zundervik
