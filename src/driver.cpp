// Driver: the task object's life, the run sequence, the result section,
// the directory lock and the clean-up of temp and work files.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "feladat.h"
#include "file_io.h"

using zundervik::JobError;
using zundervik::LineReader;
using zundervik::OutputFile;

const char Feladat::kResFile[] = "tmp_tovrenk_(res)";
const char Feladat::kResultFile[] = "tmp_tovrenk_(result)";
volatile std::sig_atomic_t Feladat::pendingSignal = 0;

namespace {

extern "C" void rememberSignal(int signalNumber) {
  if (Feladat::pendingSignal == 0) Feladat::pendingSignal = signalNumber;
}

// A result row for sorting: where it lies in the result file's text, and a
// copy of eight of its bytes, so that sorting mostly reads the 16-byte
// entries themselves and not the scattered row texts.
struct SortEntry {
  std::uint64_t prefix;  // bytes [depth, depth + 8), big-endian, zero-padded
  std::uint64_t place;   // offset << 24 | length (kLongRow: look it up)
};

// Sorts the rows of one text, ascending by unsigned bytes.
class RowSorter {
 public:
  static constexpr std::uint64_t kLongRow = (1u << 24) - 1;

  explicit RowSorter(std::string_view text) : text_(text) {}

  // The entry of the row at `offset`, with its first eight bytes loaded.
  SortEntry entry(std::size_t offset, std::size_t length) const {
    SortEntry e{0, static_cast<std::uint64_t>(offset) << 24 |
                       std::min<std::uint64_t>(length, kLongRow)};
    e.prefix = loadPrefix(e, 0);
    return e;
  }

  // Sorts entries made by entry(), on up to `threads` threads.
  void sort(SortEntry* entries, std::size_t count, unsigned threads) const {
    sortByPrefix(entries, count, 0, 0, threads);
  }
  static std::size_t offset(const SortEntry& e) { return e.place >> 24; }
  std::string_view row(const SortEntry& e) const {
    return text_.substr(offset(e), size(e));
  }
  std::size_t size(const SortEntry& e) const {
    std::uint64_t length = e.place & kLongRow;
    if (length != kLongRow) return length;
    std::size_t end = text_.find('\n', offset(e));  // a long row: find its end
    return (end == std::string_view::npos ? text_.size() : end) - offset(e);
  }

 private:
  // Sorts entries that agree on their first `depth` bytes, on up to
  // `threads` threads. Rows that still tie after many bytes (long
  // duplicates) are left to a comparison sort, so the recursion stays
  // shallow.
  void sortFrom(SortEntry* entries, std::size_t count, std::size_t depth,
                unsigned threads) const {
    constexpr std::size_t kRadixDepth = 64;
    if (depth >= kRadixDepth) {
      std::sort(entries, entries + count, [&](const SortEntry& a, const SortEntry& b) {
        return tail(a, depth) < tail(b, depth);
      });
      return;
    }
    // Past the first bytes the entries no longer follow the text, so the
    // rows a few places ahead are fetched early.
    constexpr std::size_t kAhead = 8;
    for (std::size_t i = 0; i < count; ++i) {
      if (i + kAhead < count)
        __builtin_prefetch(text_.data() + offset(entries[i + kAhead]) + depth);
      entries[i].prefix = loadPrefix(entries[i], depth);
    }
    sortByPrefix(entries, count, depth, 0, threads);
  }

  std::string_view tail(const SortEntry& e, std::size_t depth) const {
    std::string_view text = row(e);
    return text.substr(std::min(text.size(), depth));
  }

  std::uint64_t loadPrefix(const SortEntry& e, std::size_t depth) const {
    std::string_view text = row(e);
    std::uint64_t word = 0;
    if (text.size() > depth) {
      std::memcpy(&word, text.data() + depth,
                  std::min<std::size_t>(8, text.size() - depth));
    }
    return __builtin_bswap64(word);
  }

  // In-place most-significant-byte radix sort on byte `byte` of the prefix
  // (entries agree on the bytes before it).
  void sortByPrefix(SortEntry* entries, std::size_t count, std::size_t depth, int byte,
                    unsigned threads) const {
    constexpr std::size_t kSmall = 256;
    if (count < kSmall) {
      sortSmall(entries, count, depth);
      return;
    }
    byte = firstDifferingByte(entries, count, depth, byte);
    if (byte == 8) {
      sortFrom(entries, count, depth + 8, threads);
      return;
    }
    const std::size_t position = depth + static_cast<std::size_t>(byte);
    const int shift = 56 - 8 * byte;
    // Bucket 0: rows that end before this byte; byte value b: bucket b + 1.
    auto bucketOf = [&](const SortEntry& e) -> std::size_t {
      return size(e) > position ? ((e.prefix >> shift) & 0xFF) + 1 : 0;
    };
    std::size_t end[257] = {};
    for (std::size_t i = 0; i < count; ++i) ++end[bucketOf(entries[i])];
    std::size_t next[257];
    std::size_t sum = 0;
    for (std::size_t b = 0; b < 257; ++b) {
      next[b] = sum;
      sum += end[b];
      end[b] = sum;
    }
    // Move every entry to its bucket, following cycles of displaced entries.
    for (std::size_t b = 0; b < 257; ++b) {
      while (next[b] < end[b]) {
        SortEntry entry = entries[next[b]];
        for (std::size_t k = bucketOf(entry); k != b; k = bucketOf(entry)) {
          std::swap(entry, entries[next[k]++]);
        }
        entries[next[b]++] = entry;
      }
    }
    // Bucket 0 holds equal rows; the others are sorted one byte further on.
    Buckets buckets{entries, end, depth, byte};
    if (threads > 1 && count >= kParallelRows) {
      sortBucketsInParallel(buckets, threads);
    } else {
      sortBuckets(buckets, 1, 257, 1);
    }
  }

  // The first prefix byte from `byte` on where the entries differ or one
  // of them ends (8 if none): bytes that all of them have and share need
  // no pass of their own.
  int firstDifferingByte(const SortEntry* entries, std::size_t count, std::size_t depth,
                         int byte) const {
    std::uint64_t differing = 0;
    std::size_t shortest = size(entries[0]);
    for (std::size_t i = 1; i < count; ++i) {
      differing |= entries[i].prefix ^ entries[0].prefix;
      shortest = std::min(shortest, size(entries[i]));
    }
    const std::size_t shared = differing == 0 ? 8 : __builtin_clzll(differing) / 8;
    const std::size_t present = shortest > depth ? shortest - depth : 0;
    return std::max(byte, static_cast<int>(std::min({shared, present, std::size_t{8}})));
  }

  // Entries partitioned on one byte: bucket b holds [end[b - 1], end[b]).
  struct Buckets {
    SortEntry* entries;
    const std::size_t* end;
    std::size_t depth;
    int byte;
  };

  // Below this many entries a second thread costs more than it saves.
  static constexpr std::size_t kParallelRows = 1 << 15;

  void sortBuckets(const Buckets& buckets, std::size_t first, std::size_t last,
                   unsigned threads) const {
    for (std::size_t b = first; b < last; ++b) {
      std::size_t from = buckets.end[b - 1];
      std::size_t rows = buckets.end[b] - from;
      if (rows < 2) continue;
      SortEntry* bucket = buckets.entries + from;
      if (buckets.byte == 7) {
        sortFrom(bucket, rows, buckets.depth + 8, threads);
      } else {
        sortByPrefix(bucket, rows, buckets.depth, buckets.byte + 1, threads);
      }
    }
  }

  // Splits the buckets into two runs of about equal size, the second for a
  // helper thread. A bucket that holds most entries keeps all threads and
  // is split further down instead.
  void sortBucketsInParallel(const Buckets& buckets, unsigned threads) const {
    auto entriesBefore = [&](std::size_t b) {
      return buckets.end[b - 1] - buckets.end[0];
    };
    const std::size_t total = entriesBefore(257);
    const std::size_t half = total / 2;
    std::size_t cut = 1;  // buckets [1, cut) stay here, [cut, 257) go to the helper
    while (cut < 257 && entriesBefore(cut + 1) <= half) ++cut;
    if (cut < 257 && entriesBefore(cut + 1) - half < half - entriesBefore(cut)) ++cut;
    const std::size_t first = entriesBefore(cut);
    const std::size_t second = total - first;
    if (std::min(first, second) < total / 4) {
      for (std::size_t b = 1; b < 257; ++b) {
        bool dominant = buckets.end[b] - buckets.end[b - 1] > total / 2;
        sortBuckets(buckets, b, b + 1, dominant ? threads : 1);
      }
      return;
    }
    const unsigned helperThreads = threads / 2;
    std::thread helper;
    try {
      helper = std::thread([&] { sortBuckets(buckets, cut, 257, helperThreads); });
    } catch (const std::system_error&) {
      sortBuckets(buckets, 1, 257, 1);  // no thread to be had: sort alone
      return;
    }
    sortBuckets(buckets, 1, cut, threads - helperThreads);
    helper.join();
  }

  // Sorts a few entries by integers only: the prefix, then the length as
  // far as it tells (a row that ends within the prefix is a prefix of every
  // longer row with the same prefix). Runs of longer rows that still tie
  // are sorted on from the next eight bytes: a few loads per row instead of
  // a byte comparison of two rows per step.
  void sortSmall(SortEntry* entries, std::size_t count, std::size_t depth) const {
    const std::size_t tailStart = depth + 8;
    auto shortLength = [&](const SortEntry& e) {
      return std::min(size(e), tailStart + 1);
    };
    // Rows that all share the prefix and go on past it (one left row's
    // matches, say) are ordered by their tails alone.
    const bool tieOnPrefix =
        std::all_of(entries, entries + count, [&](const SortEntry& e) {
          return e.prefix == entries[0].prefix && size(e) > tailStart;
        });
    if (tieOnPrefix) {
      sortFrom(entries, count, tailStart, 1);
      return;
    }
    std::sort(entries, entries + count, [&](const SortEntry& a, const SortEntry& b) {
      if (a.prefix != b.prefix) return a.prefix < b.prefix;
      return shortLength(a) < shortLength(b);
    });
    for (std::size_t from = 0; from < count;) {
      std::size_t to = from + 1;
      while (to < count && entries[to].prefix == entries[from].prefix &&
             shortLength(entries[to]) == shortLength(entries[from])) {
        ++to;
      }
      if (to - from > 1 && size(entries[from]) > tailStart) {
        sortFrom(entries + from, to - from, tailStart, 1);
      }
      from = to;
    }
  }

  std::string_view text_;
};

// Writes each distinct non-empty line of the result file's text (which
// holds `lineFeeds` line feeds) once, ascending by unsigned bytes. Sorted
// rows lie scattered in memory, so the rows a few places ahead are fetched
// early.
void writeSortedDistinct(std::string_view data, std::size_t lineFeeds,
                         OutputFile& output) {
  RowSorter sorter(data);
  std::vector<SortEntry> rows;
  rows.reserve(lineFeeds + 1);
  std::size_t start = 0;
  while (start < data.size()) {
    std::size_t newline = data.find('\n', start);
    if (newline == std::string_view::npos) newline = data.size();
    if (newline > start) rows.push_back(sorter.entry(start, newline - start));
    start = newline + 1;
  }
  sorter.sort(rows.data(), rows.size(),
              std::clamp(std::thread::hardware_concurrency(), 1u, 8u));

  constexpr std::size_t kAhead = 8;
  std::string_view previous;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i + kAhead < rows.size())
      __builtin_prefetch(data.data() + RowSorter::offset(rows[i + kAhead]));
    std::string_view row = sorter.row(rows[i]);
    if (i > 0 && row == previous) continue;
    output.writeLine(row);
    previous = row;
  }
}

}  // namespace

Feladat::Feladat() = default;

Feladat::~Feladat() {
  for (const std::string& file : tempFiles) {
    zundervik::traceWrite("Removing temp file: ");
    zundervik::traceWrite(file);
    zundervik::traceEndLine();
    zundervik::removeIfPresent(file);
  }
  releaseDirectoryLock();
}

void Feladat::installSignalHandlers() {
  struct sigaction action {};
  action.sa_handler = rememberSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocked call returns and checks
  for (int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
    sigaction(signalNumber, &action, nullptr);
  }
  // A closed standard output is reported by the failing write instead.
  std::signal(SIGPIPE, SIG_IGN);
}

void Feladat::stopIfInterrupted() {
  if (pendingSignal != 0) throw Interrupted{pendingSignal};
}

void Feladat::run(std::string inputFile, std::string outputFile) {
  exitStatus_ = static_cast<int>(ExitStatus::kFailure);
  try {
    runJob(inputFile, outputFile);
    // Also takes away work files that an earlier, killed run left behind.
    removeWorkFiles();
  } catch (const JobError& error) {
    zundervik::reportError(error.message + "; job stopped");
    removeWorkFiles();
  } catch (const Interrupted& signal) {
    removeWorkFiles();
    removeTempFilesQuietly();
    exitStatus_ = 128 + signal.signalNumber;
    zundervik::reportError("interrupted by signal " +
                           std::to_string(signal.signalNumber) +
                           "; temp and work files removed");
  } catch (const std::exception& failure) {
    zundervik::reportError(std::string(failure.what()) + "; job stopped");
    removeWorkFiles();
  }
}

void Feladat::runJob(const std::string& inputFile, const std::string& outputFile) {
  stopIfInterrupted();
  acquireDirectoryLock();
  claimWorkFiles(inputFile, outputFile);
  if (tablakBontasaFajlokba(inputFile, outputFile) != 0) return;
  if (tableNames.empty()) {
    zundervik::reportError(inputFile +
                           ":1: not a join line; no join and no result section");
    return;
  }
  warnAboutTablesWithoutSection();

  if (tableNames.size() == 1) {
    takeOnlyTableAsResult();
  } else {
    join(0, 1);
    for (std::size_t i = 2; i < tableNames.size(); ++i) {
      join(-1, static_cast<int>(i));
    }
  }
  writeResultSection(outputFile);
  exitStatus_ = static_cast<int>(ExitStatus::kSuccess);
}

void Feladat::claimWorkFiles(const std::string& inputFile,
                             const std::string& outputFile) {
  for (const char* work : {kResFile, kResultFile}) {
    if (zundervik::isSymlink(work)) {
      throw JobError{std::string("refusing to use work file ") + work +
                     ": it is a symbolic link (left untouched)"};
    }
    for (const std::string* file : {&inputFile, &outputFile}) {
      if (zundervik::sameExistingFile(work, *file)) {
        throw JobError{std::string("work file ") + work + " is " + *file +
                       " itself; it was left untouched"};
      }
    }
  }
  workFilesAreOurs_ = true;
}

void Feladat::takeOnlyTableAsResult() {
  zundervik::traceWrite(
      "ONLY ONE ARGUMENT GIVEN AT JOIN!-> the result will be the original table.");
  zundervik::traceEndLine();
  zundervik::removeIfPresent(kResultFile);
  if (hasTempFile(tableNames[0])) {
    std::string tableFile = fileNameFromTableName(tableNames[0]);
    if (std::rename(tableFile.c_str(), kResultFile) != 0) {
      throw JobError{zundervik::describeFileError(
          "cannot rename", tableFile + " to " + kResultFile, errno)};
    }
  }
  resultSchema = tableSchemas[0];
}

void Feladat::writeResultSection(const std::string& outputFile) {
  OutputFile output;
  output.open(outputFile, OutputFile::Mode::kAppend, OutputFile::Links::kFollow);
  try {
    std::string_view schema = resultSchema;
    if (!schema.empty()) schema.remove_suffix(1);
    output.write("\nresult(");
    output.write(schema);
    output.write(")\n");
    std::string data;
    std::size_t lineFeeds = 0;
    LineReader result;
    if (result.open(kResultFile)) {
      lineFeeds = result.readAll(&data);
    } else if (errno != ENOENT) {
      throw JobError{zundervik::describeFileError("cannot open", kResultFile, errno)};
    }
    writeSortedDistinct(data, lineFeeds, output);
    stopIfInterrupted();
    output.close();
  } catch (...) {
    // No partial result section: the output keeps its first phase only.
    output.rollBack();
    throw;
  }
  zundervik::removeIfPresent(kResultFile);
}

void Feladat::acquireDirectoryLock() {
  if (lockFd_ >= 0) return;
  lockFd_ = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (lockFd_ < 0) {
    zundervik::reportWarning(
        zundervik::describeFileError("cannot lock", "the working directory", errno) +
        "; running without the lock");
    return;
  }
  if (::flock(lockFd_, LOCK_EX | LOCK_NB) == 0) return;
  zundervik::reportWarning(
      "another zundervik job is running in this directory; waiting for it");
  while (::flock(lockFd_, LOCK_EX) != 0) {
    if (errno != EINTR) {
      zundervik::reportWarning(
          zundervik::describeFileError("cannot lock", "the working directory", errno) +
          "; running without the lock");
      return;
    }
    stopIfInterrupted();
  }
}

void Feladat::releaseDirectoryLock() {
  if (lockFd_ < 0) return;
  ::close(lockFd_);  // closing the only descriptor releases the lock
  lockFd_ = -1;
}

void Feladat::removeWorkFiles() const {
  // Names that turned out to be links or the user's own files stay.
  if (!workFilesAreOurs_) return;
  for (const char* work : {kResFile, kResultFile}) {
    // A symbolic link planted under a work file's name is not ours to remove.
    if (!zundervik::isSymlink(work)) zundervik::removeIfPresent(work);
  }
}

void Feladat::removeTempFilesQuietly() {
  for (const std::string& file : tempFiles) zundervik::removeIfPresent(file);
  tempFiles.clear();
}

bool Feladat::hasTempFile(const std::string& tableName) const {
  const std::string file = fileNameFromTableName(tableName);
  return std::find(tempFiles.begin(), tempFiles.end(), file) != tempFiles.end();
}

void Feladat::warnAboutTablesWithoutSection() const {
  std::vector<std::string> warned;
  for (const std::string& name : tableNames) {
    if (hasTempFile(name)) continue;
    if (std::find(warned.begin(), warned.end(), name) != warned.end()) continue;
    warned.push_back(name);
    zundervik::reportWarning(inputName_ + ": table '" + name +
                             "' of the join line has no table section; "
                             "it is joined as a table without rows");
  }
}
