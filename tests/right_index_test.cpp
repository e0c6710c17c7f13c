#include "right_index.h"

#include <gtest/gtest.h>

#include <bit>
#include <csignal>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "colliding_keys.h"
#include "interrupt.h"
#include "memory_budget.h"
#include "test_support.h"

namespace {

using zundervik::HashedRightIndex;
using zundervik::RightIndex;
using zundervik::testing::keysOfOneUnkeyedHash;
using zundervik::testing::UnkeyedHash;
using zundervik::testing::unkeyedHash;

template <typename Index>
std::vector<std::uint32_t> rowsOf(const Index& index,
                                  const typename Index::Matches& matches) {
  std::vector<std::uint32_t> rows;
  for (std::uint32_t r = matches.first; r != RightIndex::kEnd;
       r = index.next(r, matches)) {
    rows.push_back(r);
  }
  return rows;
}

TEST(RightIndex, GroupsKeepFileOrder) {
  const std::vector<std::string_view> rows = {"1,a", "2,b", "1,c", "3,d", "1,e", "2,f"};
  const std::vector<int> key = {0};
  const RightIndex index(rows, key);
  struct Case {
    const char* key;
    std::vector<std::uint32_t> rows;
  };
  const Case kCases[] = {
      {"1", {0, 2, 4}}, {"2", {1, 5}}, {"3", {3}}, {"4", {}}, {"", {}}};
  std::vector<std::string_view> keys;
  for (const Case& c : kCases) {
    EXPECT_EQ(rowsOf(index, index.matches(c.key)), c.rows) << c.key;
    keys.push_back(c.key);
  }
  std::vector<RightIndex::Matches> found(keys.size());
  index.matchesOfEach(keys, found.data());  // the batched lookup agrees
  for (std::size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(rowsOf(index, found[i]), kCases[i].rows) << keys[i];
  }
  EXPECT_TRUE(index.hasAtLeast(index.matches("1"), 3));
  EXPECT_FALSE(index.hasAtLeast(index.matches("1"), 4));
  EXPECT_EQ(index.groups(), 3u);
}

TEST(RightIndex, KeysOfSeveralColumnsAndNoCommonColumn) {
  const std::vector<std::string_view> rows = {"1,x,a", "1,y,b", "1,x,c"};
  const std::vector<int> twoColumns = {0, 1};
  const RightIndex index(rows, twoColumns);
  EXPECT_EQ(rowsOf(index, index.matches("1,x")), (std::vector<std::uint32_t>{0, 2}));
  EXPECT_EQ(rowsOf(index, index.matches("1,y")), (std::vector<std::uint32_t>{1}));
  const std::vector<int> none;
  const RightIndex everyRow(rows, none);
  EXPECT_EQ(rowsOf(everyRow, everyRow.matches("anything")),
            (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_EQ(index.groups(), 2u);
  EXPECT_EQ(everyRow.groups(), 1u);  // a cross product: one group of every row
}

// Two keys whose hashes agree in the tag and in the place of every table
// (all but the bit that the tag leaves out), and a third of another hash:
// the batched lookup first meets the other key's slot and must probe on.
struct TagCollidingHash {
  std::uint64_t operator()(std::string_view key) const {
    if (key == "first") return 0x12345678'9ABCDEF0ull;
    if (key == "second") return 0x12345679'9ABCDEF0ull;
    return unkeyedHash(key);
  }
};

TEST(RightIndex, KeysWhoseHashTagsCollide) {
  const std::vector<std::string_view> rows = {"second,b", "first,a"};
  const std::vector<int> key = {0};
  const HashedRightIndex<TagCollidingHash> index(rows, key);
  const std::vector<std::string_view> keys = {"second", "first", "second", "absent",
                                              "first"};
  std::vector<RightIndex::Matches> found(keys.size());
  index.matchesOfEach(keys, found.data());
  const std::vector<std::vector<std::uint32_t>> expected = {{0}, {1}, {0}, {}, {1}};
  for (std::size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(rowsOf(index, found[i]), expected[i]) << keys[i];
  }
  // Each lookup of "second" (and its insertion) compared it with "first".
  EXPECT_GE(index.keyComparisons(), 8u);
}

// Keys made to share one 64-bit hash under the unkeyed hash, each in two
// right rows (row i and row i + n), looked up singly and in batches, with as
// many absent keys of that same hash. Under the job's keyed hash they
// spread like any keys; on the unkeyed hash, where they do share a whole
// hash, a probe still stops after kMaxProbe slots and the rest is a search
// of the overflow. Either way each insertion and lookup costs a bounded
// number of slots and key comparisons; a plain linear probe walks past
// every key inserted before (n / 2 of each on average).
template <typename Index>
void expectFewProbesForKeysOfOneHash(const std::vector<std::string>& keys,
                                     const std::vector<std::string>& absent,
                                     double maxSteps, double maxComparisons) {
  const std::size_t n = keys.size();
  std::vector<std::string> rowTexts;
  for (std::size_t copy = 0; copy < 2; ++copy) {
    for (std::size_t i = 0; i < n; ++i)
      rowTexts.push_back(keys[i] + "," + std::to_string(copy));
  }
  const std::vector<std::string_view> rows(rowTexts.begin(), rowTexts.end());
  const std::vector<int> keyField = {0};
  const Index index(rows, keyField);

  std::size_t wrong = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::vector<std::uint32_t> expected = {static_cast<std::uint32_t>(i),
                                                 static_cast<std::uint32_t>(i + n)};
    if (rowsOf(index, index.matches(keys[i])) != expected) ++wrong;
    if (index.matches(absent[i]).first != RightIndex::kEnd) ++wrong;
  }
  constexpr std::size_t kBatch = zundervik::kMaxBatchRows / 2;  // two keys each
  for (std::size_t from = 0; from < n; from += kBatch) {
    std::vector<std::string_view> batch;
    for (std::size_t i = from; i < std::min(n, from + kBatch); ++i) {
      batch.push_back(keys[i]);
      batch.push_back(absent[i]);
    }
    std::vector<typename Index::Matches> found(batch.size());
    index.matchesOfEach(batch, found.data());
    for (std::size_t j = 0; j < batch.size(); ++j) {
      const std::uint32_t i = static_cast<std::uint32_t>(from + j / 2);
      const std::vector<std::uint32_t> expected =
          j % 2 == 0 ? std::vector<std::uint32_t>{i, i + static_cast<std::uint32_t>(n)}
                     : std::vector<std::uint32_t>{};
      if (rowsOf(index, found[j]) != expected) ++wrong;
    }
  }
  EXPECT_EQ(wrong, 0u);
  // Insertions, single lookups and batched lookups.
  const double operations = static_cast<double>(2 * n + 2 * n + 2 * n);
  EXPECT_LE(static_cast<double>(index.probeSteps()) / operations, maxSteps);
  EXPECT_LE(static_cast<double>(index.keyComparisons()) / operations, maxComparisons);
}

TEST(RightIndex, KeysMadeToCollideCostFewProbes) {
  constexpr std::size_t kKeys = 4000;
  const std::vector<std::string> made = keysOfOneUnkeyedHash(2 * kKeys, '\'');
  ASSERT_EQ(unkeyedHash(made.front()), unkeyedHash(made.back()));
  const std::vector<std::string> keys(made.begin(), made.begin() + kKeys);
  const std::vector<std::string> absent(made.begin() + kKeys, made.end());
  {
    SCOPED_TRACE("the job's keyed hash");
    expectFewProbesForKeysOfOneHash<RightIndex>(keys, absent, 4, 4);
  }
  {
    SCOPED_TRACE("one whole hash shared by every key");
    // An overflow search of a few thousand keys: a dozen comparisons.
    constexpr double kOverflowSearch = 2 * std::bit_width(kKeys);
    constexpr double kBound = RightIndex::kMaxProbe + kOverflowSearch;
    expectFewProbesForKeysOfOneHash<HashedRightIndex<UnkeyedHash>>(keys, absent, kBound,
                                                                   kBound);
  }
}

// ---- The index built in partitions against an ordered map ----

using zundervik::IndexBuild;

// Every thread count a test builds with; one is the table filled alone.
constexpr unsigned kThreadCounts[] = {1, 2, 3, 8, 16};

// A build in partitions for any number of rows: few rows to a partition,
// so that even a small table has many.
IndexBuild partitionedOn(unsigned threads) { return {threads, 0, 1, 64}; }

// Right rows of generated keys: `rows` rows of `distinct` keys drawn with
// the given skew (0: uniform; near 1: most rows of a few keys), `fields`
// key fields and a payload.
std::vector<std::string> generatedRows(std::size_t rows, std::size_t distinct,
                                       double skew, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> unit(0, 1);
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < rows; ++i) {
    std::size_t k =
        static_cast<std::size_t>(unit(random) * static_cast<double>(distinct));
    if (unit(random) < skew) k %= 3;
    texts.push_back("k" + std::to_string(k) + "," + std::to_string(k % 5) + "," +
                    std::to_string(i));
  }
  return texts;
}

// Every key's rows, in file order, as a map makes them.
std::map<std::string, std::vector<std::uint32_t>> groupsByMap(
    const std::vector<std::string_view>& rows, const std::vector<int>& fields) {
  std::map<std::string, std::vector<std::uint32_t>> groups;
  std::string built;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    groups[std::string(zundervik::keyOf(rows[r], fields, &built))].push_back(
        static_cast<std::uint32_t>(r));
  }
  return groups;
}

// The index gives each key's rows as the map does, singly and in batches,
// and no row for keys that are not there; counts the keys that differ.
template <typename Index>
std::size_t keysGivenOtherwise(
    const Index& index, const std::map<std::string, std::vector<std::uint32_t>>& groups) {
  std::vector<std::string> keys;
  std::vector<std::vector<std::uint32_t>> expected;
  for (const auto& [key, rows] : groups) {
    keys.push_back(key);
    expected.push_back(rows);
    keys.push_back(key + "x");  // absent
    expected.emplace_back();
  }
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (rowsOf(index, index.matches(keys[i])) != expected[i]) ++wrong;
  }
  std::vector<typename Index::Matches> found(zundervik::kMaxBatchRows);
  for (std::size_t from = 0; from < keys.size(); from += zundervik::kMaxBatchRows) {
    const std::size_t to = std::min(keys.size(), from + zundervik::kMaxBatchRows);
    const std::vector<std::string_view> batch(keys.begin() + from, keys.begin() + to);
    index.matchesOfEach(batch, found.data());
    for (std::size_t i = from; i < to; ++i) {
      if (rowsOf(index, found[i - from]) != expected[i]) ++wrong;
    }
  }
  return wrong;
}

TEST(RightIndexInPartitions, GivesEveryKeysRowsInFileOrderOnAnyNumberOfThreads) {
  struct Case {
    const char* name;
    std::size_t rows, distinct;
    double skew;
    std::vector<int> fields;
  };
  const Case kCases[] = {
      {"no rows", 0, 1, 0, {0}},
      {"one row", 1, 1, 0, {0}},
      {"fewer rows than threads", 5, 3, 0, {0}},
      {"distinct keys", 6000, 1000000, 0, {0}},
      {"a few rows a key", 6000, 1500, 0, {0}},
      {"most rows of three keys", 6000, 3000, 0.9, {0}},
      {"one key", 3000, 1, 0, {0}},
      {"keys of two columns", 6000, 800, 0.3, {1, 0}},
  };
  for (const Case& c : kCases) {
    const std::vector<std::string> texts = generatedRows(c.rows, c.distinct, c.skew, 7);
    const std::vector<std::string_view> rows(texts.begin(), texts.end());
    const auto groups = groupsByMap(rows, c.fields);
    for (unsigned threads : kThreadCounts) {
      SCOPED_TRACE(std::string(c.name) + " on " + std::to_string(threads) + " threads");
      const RightIndex index(rows, c.fields, partitionedOn(threads));
      EXPECT_EQ(keysGivenOtherwise(index, groups), 0u);
      EXPECT_EQ(index.groups(), groups.size());
      // Under the job's random hash a key finds no slot within kMaxProbe of
      // its place about once in a few hundred thousand (2 to 14 of
      // 2,000,000 distinct keys, measured): a few may overflow, never a
      // share of them that misplaced keys would give.
      EXPECT_LE(index.overflowGroups(), groups.size() / 1000 + 1);
      if (threads > 1) {
        EXPECT_GE(index.partitions(), 4u * threads);
      }
    }
  }
}

// Few hashes for many keys: eight values, so that the keys of each crowd
// one place of one partition past kMaxProbe, and overflow, from several
// partitions filled on several threads.
struct EightHashes {
  std::uint64_t operator()(std::string_view key) const {
    return unkeyedHash(std::to_string(unkeyedHash(key) % 8));
  }
};

TEST(RightIndexInPartitions, KeysThatShareHashesOverflowOnAnyNumberOfThreads) {
  const std::vector<std::string> texts = generatedRows(4000, 700, 0.2, 11);
  const std::vector<std::string_view> rows(texts.begin(), texts.end());
  const std::vector<int> field = {0};
  const auto groups = groupsByMap(rows, field);
  for (unsigned threads : kThreadCounts) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    const HashedRightIndex<EightHashes> index(rows, field, partitionedOn(threads));
    EXPECT_EQ(keysGivenOtherwise(index, groups), 0u);
    EXPECT_EQ(index.groups(), groups.size());
    // Eight crowded places keep kMaxProbe keys each at most; the rest
    // overflow, wherever they are filled.
    EXPECT_GE(index.overflowGroups(), groups.size() - 8 * RightIndex::kMaxProbe);
  }
  // Keys that share one whole hash: one partition, one thread fills it.
  const std::vector<std::string> made = keysOfOneUnkeyedHash(300, '\'');
  std::vector<std::string> madeRows;
  for (std::size_t copy = 0; copy < 3; ++copy) {
    for (const std::string& key : made)
      madeRows.push_back(key + "," + std::to_string(copy));
  }
  const std::vector<std::string_view> views(madeRows.begin(), madeRows.end());
  const auto madeGroups = groupsByMap(views, field);
  for (unsigned threads : kThreadCounts) {
    SCOPED_TRACE(std::to_string(threads) + " threads, one shared hash");
    const HashedRightIndex<UnkeyedHash> index(views, field, partitionedOn(threads));
    EXPECT_EQ(keysGivenOtherwise(index, madeGroups), 0u);
    EXPECT_EQ(index.overflowGroups(), made.size() - RightIndex::kMaxProbe);
  }
}

TEST(RightIndexInPartitions, AMillionRowsOfOneKeyAndACrossProduct) {
  constexpr std::size_t kRows = 1 << 20;
  const std::vector<std::string_view> rows(kRows, "same,payload");
  const std::vector<int> field = {0};
  for (unsigned threads : {1u, 8u}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    const RightIndex index(rows, field, {threads, 1, 1, 1 << 14});
    const RightIndex::Matches matches = index.matches("same");
    std::uint32_t expected = 0;
    bool inOrder = true;
    for (std::uint32_t r = matches.first; r != RightIndex::kEnd;
         r = index.next(r, matches)) {
      inOrder = inOrder && r == expected++;
    }
    EXPECT_TRUE(inOrder);
    EXPECT_EQ(expected, kRows);
    EXPECT_EQ(index.groups(), 1u);
    const std::vector<int> noField;
    const RightIndex everyRow(rows, noField, {threads, 1, 1, 1 << 14});
    EXPECT_EQ(everyRow.matches("any").first, 0u);
    EXPECT_EQ(everyRow.next(kRows - 1, everyRow.matches("any")), RightIndex::kEnd);
  }
}

TEST(RightIndexInPartitions, StopsAtASignalOnEveryThread) {
  const std::vector<std::string> texts = generatedRows(20000, 5000, 0, 3);
  const std::vector<std::string_view> rows(texts.begin(), texts.end());
  const std::vector<int> field = {0};
  for (unsigned threads : kThreadCounts) {
    zundervik::pendingSignal = SIGTERM;
    EXPECT_THROW(RightIndex index(rows, field, partitionedOn(threads)),
                 zundervik::Interrupted)
        << threads;
    zundervik::forgetSignal();
  }
}

// What the budget counts for each indexed row holds what the index takes,
// built alone or in partitions, of keys of a few rows each or of one key
// (one partition, whose list a thread copies whole).
TEST(RightIndexInPartitions, TakesNoMoreThanTheBudgetCounts) {
  const std::vector<int> field = {0};
  for (const std::size_t distinct : {std::size_t{100000}, std::size_t{1}}) {
    const std::vector<std::string> texts = generatedRows(200000, distinct, 0, 5);
    const std::vector<std::string_view> rows(texts.begin(), texts.end());
    for (const IndexBuild& build :
         {IndexBuild{}, IndexBuild{.threads = 8, .parallelRows = std::size_t{1} << 16}}) {
      SCOPED_TRACE(std::to_string(distinct) + " keys, " + std::to_string(build.threads) +
                   " threads");
      const RightIndex index(rows, field, build);
      EXPECT_EQ(index.partitions() > 1, build.threads > 1);
      const std::uint64_t held =
          index.heldBytes() + rows.size() * sizeof(std::string_view);
      const std::uint64_t counted =
          zundervik::MemoryBudget::ofIndexedRows(0, rows.size());
      EXPECT_LE(held, counted);
      EXPECT_GE(held, counted * 17 / 20);
    }
  }
}

// Every end-to-end case's job, where it runs one: the same bytes with the
// right rows cut and indexed in partitions on eight threads, each of a few
// rows, as on one thread, at the default budget and at one byte.
TEST(RightIndexInPartitions, EndToEndCasesWriteTheSameBytes) {
  using zundervik::testing::JobRun;
  const auto runWith = [](const IndexBuild& build, const std::string& input,
                          const char* memory) {
    const IndexBuild previous = zundervik::defaultIndexBuild();
    zundervik::defaultIndexBuild() = build;
    JobRun run = zundervik::testing::runJobInProcess({.input = input, .memory = memory});
    zundervik::defaultIndexBuild() = previous;
    return run;
  };
  int compared = 0;
  zundervik::testing::forEachInProcessCase(
      ZUNDERVIK_CASES_DIR, [&](const std::string& text) {
        for (const char* memory : {static_cast<const char*>(nullptr), "1"}) {
          const JobRun alone = runWith(IndexBuild{1}, text, memory);
          const JobRun shared = runWith(IndexBuild{8, 0, 1, 4}, text, memory);
          EXPECT_EQ(shared.status, alone.status);
          EXPECT_EQ(shared.trace, alone.trace);
          EXPECT_EQ(shared.output, alone.output);
        }
        ++compared;
      });
  EXPECT_GT(compared, 20);
}

}  // namespace
