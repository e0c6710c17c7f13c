// Why rows of a pairwise join that were surely meant to meet do not: a
// value equal to a partner's but for its form (leading zeros, letter case,
// blanks at the ends, apostrophes around a number, a carriage return at the
// end), a column common by accident, a key named apart on the two sides.
// The warnings of a join and every later explanation of one take their
// findings, and the words for them, from here.
//
// The analysis is one pass over the right rows and then one over the left
// rows, in file order, in time linear in their bytes and in bounded memory:
// it keeps the first few thousand normal forms of the right keys, with the
// forms they are written in, so that its findings depend on the inputs
// alone (not on how, or on how many threads, the join ran). With the
// limits below it holds a few MiB at most, whatever the inputs.
#ifndef ZUNDERVIK_NEAR_MISS_H_
#define ZUNDERVIK_NEAR_MISS_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zundervik {

// The ways in which two values can differ and still be meant alike; a set
// of them is an `unsigned` of these bits.
enum FormDifference : unsigned {
  kCarriageReturn = 1u << 0,  // a carriage return at the end
  kBlanksAtEnds = 1u << 1,    // blanks before or after the value
  kApostrophes = 1u << 2,     // apostrophes around a number: '1' and 1
  kLeadingZeros = 1u << 3,    // 01 and 1
  kLetterCase = 1u << 4,      // 'Ann' and 'ANN'
};

// Appends the normal form of `value` to *out: carriage returns at its end
// and blanks at both ends taken off, apostrophes around a number taken off,
// the leading zeros of a number taken off (a zero stays: "-007" is "-7",
// "000" is "0"), ASCII letters in lower case. A number is an optional '-'
// and digits.
void appendNormalForm(std::string_view value, std::string* out);

// The normal form of `value`.
std::string normalForm(std::string_view value);

// The ways in which two values of one normal form differ (0 when the texts
// are equal); each step of the normal form that changes either value while
// they still differ is one way.
unsigned formDifferences(std::string_view a, std::string_view b);

// The ways in words: "leading zeros", "letter case and blanks at the ends".
std::string formDifferencesInWords(unsigned differences);

// What the analysis keeps, so that its memory stays bounded.
struct NearMissLimits {
  // Distinct normal forms of right keys kept, the first ones in file order.
  std::size_t keys = 4096;
  // Written forms kept of each; a key written in more ways is not judged.
  std::size_t formsOfAKey = 3;
  // Longest key (its values joined by commas) kept, in bytes; a longer one
  // is never judged either.
  std::size_t keyBytes = 128;
  // Rows without a partner shown as examples.
  std::size_t examples = 3;
  // Right rows whose keys without one common column are kept, the first
  // ones, and common columns left out in turn (the first ones).
  std::size_t rowsWithoutAColumn = 1024;
  std::size_t columnsLeftOut = 8;
};

// A left row without a partner whose key equals a right row's up to form.
struct FormMiss {
  std::string leftRow;                // cut after a message's length
  std::size_t column;                 // the first common column (a place among the keys)
                                      // where the two differ
  std::string leftValue, rightValue;  // there, cut likewise
  unsigned differences;               // over the whole key
};

// Left rows that would have a partner were one common column left out.
struct WithoutColumn {
  std::size_t column;      // a place among the keys
  std::uint64_t leftRows;  // rows that would have one
  std::string firstLeftRow;
};

// The analysis of one pairwise join on its common columns: add every right
// row, then every left row, each in file order.
class JoinMisses {
 public:
  // `leftKeys` and `rightKeys`: the fields of the common columns in a left
  // and a right row, in the same order (not empty). With
  // `withoutAColumn`, it also looks for the common columns without which
  // left rows would find partners (for a join that gives no row).
  JoinMisses(std::vector<int> leftKeys, std::vector<int> rightKeys, bool withoutAColumn,
             NearMissLimits limits = {});
  ~JoinMisses();
  JoinMisses(const JoinMisses&) = delete;
  JoinMisses& operator=(const JoinMisses&) = delete;

  void addRightRow(std::string_view row);
  void addLeftRow(std::string_view row);

  std::uint64_t rightRows() const { return rightRows_; }
  std::uint64_t leftRows() const { return leftRows_; }
  // Whether every right key was kept: then a left row's key whose normal
  // form no right key has is surely no near miss.
  bool keptEveryRightKey() const { return keptEveryKey_; }

  // Left rows without a partner whose key equals a right key up to form,
  // and the first few of them.
  std::uint64_t formMissRows() const { return formMissRows_; }
  const std::vector<FormMiss>& formMisses() const { return formMisses_; }

  // The form miss of `row`, a left row without a partner: a right key
  // (one of those kept) that its key equals up to form; none when there is
  // no such key. The row is not counted among the left rows.
  std::optional<FormMiss> formMissOf(std::string_view row);

  // The common column without which the most left rows would have a
  // partner (the first such of equal counts); none when leaving out any
  // one gives none.
  std::optional<WithoutColumn> bestColumnLeftOut() const;

 private:
  struct RightKeys;
  // The kept right key that the key of left row `row` equals up to form
  // (the row's values then in values_), or null.
  const std::string* rightFormOf(std::string_view row);
  // The form miss of `row`, whose values are in values_, against a right
  // key (its values joined by commas).
  FormMiss formMissAgainst(std::string_view row, std::string_view rightKey) const;
  std::vector<int> leftKeys_, rightKeys_;
  NearMissLimits limits_;
  std::unique_ptr<RightKeys> right_;
  std::uint64_t rightRows_ = 0, leftRows_ = 0;
  bool keptEveryKey_ = true;
  std::uint64_t formMissRows_ = 0;
  std::vector<FormMiss> formMisses_;
  std::vector<WithoutColumn> leftOut_;
  // Working room for the key of a row and its normal form.
  std::vector<std::string_view> values_;
  std::string key_, normal_;
};

// A pair of columns, one of each schema, that look like one key named
// apart: near names (a slip of the keys, or one name inside the other, as
// Id and DeptId), the same type preferred.
struct ColumnMiss {
  std::string_view leftEntry, rightEntry;
};
std::optional<ColumnMiss> nearestColumnMiss(std::string_view leftSchema,
                                            std::string_view rightSchema);

// The columns of a schema text for a message: "Name char, DeptNo int", the
// first few, then "and 3 more".
std::string columnsInMessage(std::string_view schema);

// "column 'DeptId'", "columns 'Name', 'DeptId'": the common columns' names,
// the first few, then "and 3 more".
std::string commonColumnsInMessage(std::span<const std::string> columns);

// The phrases of the warnings, each starting with "; " (or ": ", of a list
// of rows). `left` and `right`
// name the inputs as a message does ('Emp', the result of 'A' to 'B');
// `columns` are the common columns' names, in the order of the keys.

// "; 'Emp' has columns ... and 'Dept' has ...", with the nearest column
// miss when there is one and what to write.
std::string columnNamesMissInWords(std::string_view leftSchema,
                                   std::string_view rightSchema, const std::string& left,
                                   const std::string& right);
// ": 'Ann',01 has "01" in column 'DeptId' where 'Dept' has "1" (leading
// zeros); ...; and 3 more" for the examples of `misses`.
std::string formMissesInWords(const JoinMisses& misses,
                              std::span<const std::string> columns,
                              const std::string& right);
// "'Ann',01 has "01" in column 'DeptId' where 'Dept' has "1" (leading
// zeros)": one form miss in words.
std::string formMissInWords(const FormMiss& miss, std::span<const std::string> columns,
                            const std::string& right);
// How two tables' columns nearly meet: equal names of other types, names
// equal up to letter case, a blank in a type, a column without a type,
// and, for tables without a common column, the two names most alike (a
// key named apart). Each is the left entry, the right entry (empty: a
// column of one side alone) and the reason in words.
struct ColumnNearMiss {
  std::string_view leftEntry, rightEntry;
  std::string reason;
};
std::vector<ColumnNearMiss> columnNearMisses(std::string_view leftSchema,
                                             std::string_view rightSchema,
                                             bool haveCommonColumn);

// "; without column 'Name' ..." when leaving a column out gives partners.
std::string columnLeftOutInWords(const JoinMisses& misses,
                                 std::span<const std::string> columns,
                                 const std::string& left, const std::string& rightTable);

}  // namespace zundervik

#endif  // ZUNDERVIK_NEAR_MISS_H_
