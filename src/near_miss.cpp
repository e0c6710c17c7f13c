#include "near_miss.h"

#include <algorithm>
#include <cctype>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "comma_fields.h"
#include "key_hash.h"
#include "message_text.h"
#include "schema_text.h"

namespace zundervik {

namespace {

// An optional '-' and at least one digit.
bool isNumber(std::string_view value) {
  if (!value.empty() && value.front() == '-') value.remove_prefix(1);
  if (value.empty()) return false;
  return std::all_of(value.begin(), value.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

// The steps of the normal form, in their order; each gives the value with
// one way of writing it taken away.
std::string_view withoutCarriageReturns(std::string_view value) {
  while (!value.empty() && value.back() == '\r') value.remove_suffix(1);
  return value;
}

std::string_view withoutBlanksAtEnds(std::string_view value) {
  const std::size_t first = value.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  return value.substr(first, value.find_last_not_of(' ') - first + 1);
}

std::string_view withoutApostrophes(std::string_view value) {
  if (value.size() < 3 || value.front() != '\'' || value.back() != '\'') return value;
  const std::string_view inner = value.substr(1, value.size() - 2);
  return isNumber(inner) ? inner : value;
}

// Into *out (the value itself when it has no leading zeros).
std::string_view withoutLeadingZeros(std::string_view value, std::string* out) {
  if (!isNumber(value)) return value;
  const bool negative = value.front() == '-';
  std::string_view digits = value.substr(negative ? 1 : 0);
  std::size_t zeros = 0;
  while (zeros + 1 < digits.size() && digits[zeros] == '0') ++zeros;
  if (zeros == 0) return value;
  digits.remove_prefix(zeros);
  out->clear();
  if (negative) out->push_back('-');
  out->append(digits);
  return *out;
}

void appendLowerCase(std::string_view value, std::string* out) {
  for (char c : value)
    out->push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
}

bool hasUpperCase(std::string_view value) {
  return std::any_of(value.begin(), value.end(),
                     [](char c) { return c >= 'A' && c <= 'Z'; });
}

// The text cut after what a message shows of it, so that it still says
// that it was cut.
std::string cutForMessage(std::string_view text) {
  return std::string(text.substr(0, kShownBytes + 1));
}

std::string counted(std::uint64_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

std::string lowerCase(std::string_view text) {
  std::string lower;
  appendLowerCase(text, &lower);
  return lower;
}

// One name is the other with something put before or after it (Id and
// DeptId, Dept and DeptNo), in any letter case.
bool nameInsideName(std::string_view a, std::string_view b) {
  if (a.size() > b.size()) std::swap(a, b);
  if (a.size() < 2 || a.size() == b.size() || b.size() > kShownBytes) return false;
  const std::string shorter = lowerCase(a), longer = lowerCase(b);
  return longer.compare(0, shorter.size(), shorter) == 0 ||
         longer.compare(longer.size() - shorter.size(), shorter.size(), shorter) == 0;
}

// A name as keys are named: ending in Id, No, Nr, Key, Code or Num, in any
// letter case.
bool looksLikeKey(std::string_view name) {
  const std::string lower = lowerCase(name);
  for (std::string_view end : {"id", "no", "nr", "key", "code", "num"}) {
    if (lower.size() > end.size() &&
        lower.compare(lower.size() - end.size(), end.size(), end) == 0)
      return true;
  }
  return lower == "id" || lower == "key";
}

// A hash keyed per job: keys cannot be made to crowd the kept ones.
struct KeptKeyHash {
  HashKey key = jobHashKey();
  std::size_t operator()(const std::string& text) const { return keyedHash(text, key); }
};

}  // namespace

// ---- Normal forms ----

void appendNormalForm(std::string_view value, std::string* out) {
  std::string zeros;
  value = withoutApostrophes(withoutBlanksAtEnds(withoutCarriageReturns(value)));
  appendLowerCase(withoutLeadingZeros(value, &zeros), out);
}

std::string normalForm(std::string_view value) {
  std::string normal;
  appendNormalForm(value, &normal);
  return normal;
}

unsigned formDifferences(std::string_view a, std::string_view b) {
  unsigned differences = 0;
  // Each step taken on both, and counted when the two still differ and it
  // changes either.
  const auto step = [&](unsigned way, std::string_view nextA, std::string_view nextB) {
    if (a != b && (nextA != a || nextB != b)) differences |= way;
    a = nextA;
    b = nextB;
  };
  step(kCarriageReturn, withoutCarriageReturns(a), withoutCarriageReturns(b));
  step(kBlanksAtEnds, withoutBlanksAtEnds(a), withoutBlanksAtEnds(b));
  step(kApostrophes, withoutApostrophes(a), withoutApostrophes(b));
  std::string zerosA, zerosB;
  step(kLeadingZeros, withoutLeadingZeros(a, &zerosA), withoutLeadingZeros(b, &zerosB));
  if (a != b && (hasUpperCase(a) || hasUpperCase(b))) differences |= kLetterCase;
  return differences;
}

std::string formDifferencesInWords(unsigned differences) {
  const std::pair<unsigned, const char*> kWords[] = {
      {kLeadingZeros, "leading zeros"},
      {kLetterCase, "letter case"},
      {kBlanksAtEnds, "blanks at the ends"},
      {kApostrophes, "apostrophes around a number"},
      {kCarriageReturn, "a carriage return at the end"},
  };
  std::vector<const char*> words;
  for (const auto& [way, word] : kWords) {
    if ((differences & way) != 0) words.push_back(word);
  }
  std::string text;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) text += i + 1 == words.size() ? " and " : ", ";
    text += words[i];
  }
  return text;
}

// ---- The analysis of a join ----

struct JoinMisses::RightKeys {
  // A normal form of right keys and the keys written in it.
  struct Forms {
    std::vector<std::string> written;
    bool judged = true;  // false: written in more ways, or longer, than kept
  };
  std::unordered_map<std::string, Forms, KeptKeyHash> byNormalForm;
  // A bit for each kept normal form, by its hash: most keys of a large
  // input are none of the kept ones, and a bit says so sooner than the map.
  static constexpr unsigned kFilterBits = 16;
  std::vector<std::uint64_t> filter =
      std::vector<std::uint64_t>(std::size_t{1} << (kFilterBits - 6));
  KeptKeyHash hash;
  static std::size_t bitOf(std::uint64_t hash) { return hash >> (64 - kFilterBits); }
  bool mayHold(std::uint64_t hash) const {
    const std::size_t bit = bitOf(hash);
    return (filter[bit >> 6] >> (bit & 63) & 1) != 0;
  }
  void note(std::uint64_t hash) {
    const std::size_t bit = bitOf(hash);
    filter[bit >> 6] |= std::uint64_t{1} << (bit & 63);
  }
  // The keys without each common column left out in turn, of the first
  // right rows.
  std::vector<std::unordered_set<std::string, KeptKeyHash>> withoutColumn;
};

namespace {

// The row's values at `fields` (fieldAt: a field past the last gives the
// last), into *values, and *key: them joined by commas.
void valuesOf(std::string_view row, const std::vector<int>& fields,
              std::vector<std::string_view>* values, std::string* key) {
  values->clear();
  if (fields.size() <= kFewKeyFields) {
    for (int field : fields) values->push_back(fieldAt(row, field));
  } else {
    // The row split once: each field found from its start would take time
    // in proportion to the row's length times the fields.
    const std::vector<std::string_view>& parts = splitFields(row);
    for (int field : fields)
      values->push_back(parts[std::min<std::size_t>(field, parts.size() - 1)]);
  }
  key->clear();
  for (std::size_t i = 0; i < values->size(); ++i) {
    if (i > 0) key->push_back(',');
    key->append((*values)[i]);
  }
}

void normalKeyOf(const std::vector<std::string_view>& values, std::string* normal) {
  normal->clear();
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) normal->push_back(',');
    appendNormalForm(values[i], normal);
  }
}

// The values joined by commas, the one at `left` out.
void keyWithout(const std::vector<std::string_view>& values, std::size_t left,
                std::string* key) {
  key->clear();
  bool first = true;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i == left) continue;
    if (!first) key->push_back(',');
    first = false;
    key->append(values[i]);
  }
}

// The values of a key (its values never hold a comma).
std::vector<std::string_view> splitKey(std::string_view key) {
  std::vector<std::string_view> values;
  for (std::size_t start = 0;;) {
    const std::size_t comma = key.find(',', start);
    values.push_back(
        key.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (comma == std::string_view::npos) return values;
    start = comma + 1;
  }
}

}  // namespace

JoinMisses::JoinMisses(std::vector<int> leftKeys, std::vector<int> rightKeys,
                       bool withoutAColumn, NearMissLimits limits)
    : leftKeys_(std::move(leftKeys)),
      rightKeys_(std::move(rightKeys)),
      limits_(limits),
      right_(std::make_unique<RightKeys>()) {
  if (withoutAColumn && rightKeys_.size() >= 2) {
    const std::size_t columns = std::min(rightKeys_.size(), limits_.columnsLeftOut);
    right_->withoutColumn.resize(columns);
    for (std::size_t c = 0; c < columns; ++c) leftOut_.push_back({c, 0, {}});
  }
}

JoinMisses::~JoinMisses() = default;

void JoinMisses::addRightRow(std::string_view row) {
  ++rightRows_;
  valuesOf(row, rightKeys_, &values_, &key_);
  normalKeyOf(values_, &normal_);
  const std::uint64_t hash = right_->hash(normal_);
  const bool full = right_->byNormalForm.size() >= limits_.keys;
  if (normal_.size() > limits_.keyBytes || (full && !right_->mayHold(hash))) {
    keptEveryKey_ = false;
  } else if (const auto found = right_->byNormalForm.find(normal_);
             found != right_->byNormalForm.end()) {
    RightKeys::Forms& forms = found->second;
    if (forms.judged && std::find(forms.written.begin(), forms.written.end(), key_) ==
                            forms.written.end()) {
      if (forms.written.size() < limits_.formsOfAKey && key_.size() <= limits_.keyBytes) {
        forms.written.push_back(key_);
      } else {
        forms.judged = false;
        forms.written.clear();
        keptEveryKey_ = false;
      }
    }
  } else if (!full) {
    right_->note(hash);
    RightKeys::Forms forms;
    if (key_.size() <= limits_.keyBytes) {
      forms.written.push_back(key_);
    } else {
      forms.judged = false;
      keptEveryKey_ = false;
    }
    right_->byNormalForm.emplace(normal_, std::move(forms));
  } else {
    keptEveryKey_ = false;
  }
  if (rightRows_ > limits_.rowsWithoutAColumn) return;
  for (std::size_t c = 0; c < right_->withoutColumn.size(); ++c) {
    keyWithout(values_, c, &key_);
    if (key_.size() <= limits_.keyBytes) right_->withoutColumn[c].insert(key_);
  }
}

const std::string* JoinMisses::rightFormOf(std::string_view row) {
  valuesOf(row, leftKeys_, &values_, &key_);
  normalKeyOf(values_, &normal_);
  if (normal_.size() > limits_.keyBytes || !right_->mayHold(right_->hash(normal_)))
    return nullptr;
  const auto found = right_->byNormalForm.find(normal_);
  // Every right key of this normal form is kept: when none is written as
  // this one, the row has no partner.
  if (found != right_->byNormalForm.end() && found->second.judged &&
      std::find(found->second.written.begin(), found->second.written.end(), key_) ==
          found->second.written.end())
    return &found->second.written.front();
  return nullptr;
}

FormMiss JoinMisses::formMissAgainst(std::string_view row,
                                     std::string_view rightKey) const {
  const std::vector<std::string_view> rightValues = splitKey(rightKey);
  FormMiss miss{cutForMessage(row), 0, {}, {}, 0};
  bool firstFound = false;
  for (std::size_t i = 0; i < values_.size() && i < rightValues.size(); ++i) {
    if (values_[i] == rightValues[i]) continue;
    miss.differences |= formDifferences(values_[i], rightValues[i]);
    if (firstFound) continue;
    firstFound = true;
    miss.column = i;
    miss.leftValue = cutForMessage(values_[i]);
    miss.rightValue = cutForMessage(rightValues[i]);
  }
  return miss;
}

std::optional<FormMiss> JoinMisses::formMissOf(std::string_view row) {
  const std::string* rightKey = rightFormOf(row);
  if (rightKey == nullptr) return std::nullopt;
  return formMissAgainst(row, *rightKey);
}

void JoinMisses::addLeftRow(std::string_view row) {
  ++leftRows_;
  if (const std::string* rightKey = rightFormOf(row)) {
    if (formMisses_.size() < limits_.examples)
      formMisses_.push_back(formMissAgainst(row, *rightKey));
    ++formMissRows_;
  }
  for (std::size_t c = 0; c < right_->withoutColumn.size(); ++c) {
    keyWithout(values_, c, &key_);
    if (right_->withoutColumn[c].count(key_) == 0) continue;
    WithoutColumn& without = leftOut_[c];
    if (without.leftRows++ == 0) without.firstLeftRow = cutForMessage(row);
  }
}

std::optional<WithoutColumn> JoinMisses::bestColumnLeftOut() const {
  const WithoutColumn* best = nullptr;
  for (const WithoutColumn& without : leftOut_) {
    if (without.leftRows > 0 && (best == nullptr || without.leftRows > best->leftRows))
      best = &without;
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

// ---- Columns named apart ----

std::optional<ColumnMiss> nearestColumnMiss(std::string_view leftSchema,
                                            std::string_view rightSchema) {
  // Every name is held against every other: the first kColumnsCompared
  // columns of each side, so that tables of thousands of columns cost no
  // more than a few of them.
  constexpr std::size_t kColumnsCompared = 256;
  std::vector<std::string_view> left = schemaEntries(leftSchema);
  std::vector<std::string_view> right = schemaEntries(rightSchema);
  if (left.size() > kColumnsCompared) left.resize(kColumnsCompared);
  if (right.size() > kColumnsCompared) right.resize(kColumnsCompared);
  // The lowest rank wins, the first of equal ranks: names like keys before
  // others, the same type before another, a slip of the keys before one
  // name inside the other.
  std::optional<ColumnMiss> best;
  int bestRank = 100;
  for (std::string_view leftEntry : left) {
    const std::string_view leftName = columnNameOf(leftEntry);
    if (leftName.empty()) continue;
    for (std::string_view rightEntry : right) {
      const std::string_view rightName = columnNameOf(rightEntry);
      // Equal names are told of as such (another type, or letter case).
      if (rightName.empty() || lowerCase(rightName) == lowerCase(leftName)) continue;
      // Names of a letter or two are near every other such name.
      const bool slip = std::min(leftName.size(), rightName.size()) >= 3 &&
                        isNearName(leftName, rightName);
      if (!slip && !nameInsideName(leftName, rightName)) continue;
      const int keyLike = int{looksLikeKey(leftName)} + int{looksLikeKey(rightName)};
      const int rank = (2 - keyLike) * 4 +
                       (columnTypeOf(leftEntry) == columnTypeOf(rightEntry) ? 0 : 2) +
                       (slip ? 0 : 1);
      if (rank < bestRank) {
        bestRank = rank;
        best = ColumnMiss{leftEntry, rightEntry};
      }
    }
  }
  return best;
}

std::string columnsInMessage(std::string_view schema) {
  constexpr std::size_t kShownColumns = 6;
  const std::vector<std::string_view> entries = schemaEntries(schema);
  std::string text;
  for (std::size_t i = 0; i < entries.size() && i < kShownColumns; ++i) {
    if (i > 0) text += ", ";
    text += shownInMessage(entries[i]);
  }
  if (entries.size() > kShownColumns)
    text += " and " + std::to_string(entries.size() - kShownColumns) + " more";
  return text;
}

// ---- Words ----

std::string commonColumnsInMessage(std::span<const std::string> columns) {
  constexpr std::size_t kShownColumns = 6;
  std::string text = columns.size() == 1 ? "column " : "columns ";
  for (std::size_t i = 0; i < columns.size() && i < kShownColumns; ++i)
    text += (i > 0 ? ", " : "") + quotedInMessage(columns[i]);
  if (columns.size() > kShownColumns)
    text += " and " + std::to_string(columns.size() - kShownColumns) + " more";
  return text;
}

std::string columnNamesMissInWords(std::string_view leftSchema,
                                   std::string_view rightSchema, const std::string& left,
                                   const std::string& right) {
  const auto columnsOf = [](std::string_view schema) {
    return (schemaEntries(schema).size() == 1 ? "the column " : "the columns ") +
           columnsInMessage(schema);
  };
  std::string text = "; " + left + " has " + columnsOf(leftSchema) + " and " + right +
                     " has " + columnsOf(rightSchema);
  const std::optional<ColumnMiss> miss = nearestColumnMiss(leftSchema, rightSchema);
  if (!miss) {
    return text +
           " (to join them, give the column they share one name and one type in both "
           "tables)";
  }
  const std::string_view leftName = columnNameOf(miss->leftEntry);
  const std::string_view rightName = columnNameOf(miss->rightEntry);
  const bool sameType = columnTypeOf(miss->leftEntry) == columnTypeOf(miss->rightEntry);
  // The longer name says more; of two as long, the right input's.
  const std::string_view name = leftName.size() > rightName.size() ? leftName : rightName;
  text += "; if " + quotedInMessage(leftName) + " of " + left + " and " +
          quotedInMessage(rightName) + " of " + right + " are one key, give it one name" +
          (sameType ? "" : " and one type") + " in both (such as " +
          shownInMessage(std::string(name) + " " +
                         std::string(columnTypeOf(miss->rightEntry))) +
          ")";
  return text;
}

std::string formMissInWords(const FormMiss& miss, std::span<const std::string> columns,
                            const std::string& right) {
  return shownInMessage(miss.leftRow) + " has \"" + shownInMessage(miss.leftValue) +
         "\" in column " + quotedInMessage(columns[miss.column]) + " where " + right +
         " has \"" + shownInMessage(miss.rightValue) + "\" (" +
         formDifferencesInWords(miss.differences) + ")";
}

std::string formMissesInWords(const JoinMisses& misses,
                              std::span<const std::string> columns,
                              const std::string& right) {
  std::string text;
  for (const FormMiss& miss : misses.formMisses())
    text += (text.empty() ? ": " : "; ") + formMissInWords(miss, columns, right);
  const std::uint64_t shown = misses.formMisses().size();
  if (misses.formMissRows() > shown)
    text += "; and " + std::to_string(misses.formMissRows() - shown) + " more";
  return text;
}

std::string columnLeftOutInWords(const JoinMisses& misses,
                                 std::span<const std::string> columns,
                                 const std::string& left, const std::string& rightTable) {
  const std::optional<WithoutColumn> best = misses.bestColumnLeftOut();
  if (!best) return "";
  const std::string& column = columns[best->column];
  // A name of the table's and the column's, where both are plain words.
  const auto isWord = [](std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
    });
  };
  const std::string newName =
      isWord(rightTable) && isWord(column) ? rightTable + column : column + "2";
  return "; without column " + quotedInMessage(column) + ", " +
         counted(best->leftRows, "row", "rows") + " of " + left +
         (best->leftRows == 1 ? " would have a partner" : " would have partners") +
         " (the first: " + shownInMessage(best->firstLeftRow) + "), so " +
         quotedInMessage(column) +
         " is common by accident (rename it in one of the tables, such as " +
         quotedInMessage(newName) + " in " + quotedInMessage(rightTable) + ")";
}

}  // namespace zundervik

namespace zundervik {

std::vector<ColumnNearMiss> columnNearMisses(std::string_view leftSchema,
                                             std::string_view rightSchema,
                                             bool haveCommonColumn) {
  std::vector<ColumnNearMiss> misses;
  // Equal names of other types: the join takes a column by its name and
  // type together.
  for (const TypeMismatch& mismatch : typeMismatches(leftSchema, rightSchema)) {
    if (columnNameOf(mismatch.leftEntry).empty()) continue;
    const std::string_view leftType = columnTypeOf(mismatch.leftEntry);
    const std::string_view rightType = columnTypeOf(mismatch.rightEntry);
    misses.push_back(
        {mismatch.leftEntry, mismatch.rightEntry,
         leftType.empty() || rightType.empty()
             ? std::string("the same name with a type on one side only: not common "
                           "(write its type on both sides)")
             : "the same name with another type (" + shownInMessage(leftType) + " and " +
                   shownInMessage(rightType) + "): not common"});
  }
  // Names equal up to letter case: each side's names looked up once.
  const std::vector<std::string_view> left = schemaEntries(leftSchema);
  const std::vector<std::string_view> right = schemaEntries(rightSchema);
  std::unordered_map<std::string, std::string_view> rightByLowerName;
  for (std::string_view entry : right)
    rightByLowerName.emplace(lowerCase(columnNameOf(entry)), entry);
  for (std::string_view entry : left) {
    const std::string_view name = columnNameOf(entry);
    const auto other = rightByLowerName.find(lowerCase(name));
    if (name.empty() || other == rightByLowerName.end() ||
        columnNameOf(other->second) == name)
      continue;
    misses.push_back({entry, other->second,
                      "names equal but for letter case: not common (write them alike)"});
  }
  // Entries the join can only take whole: no type, or a blank in the type
  // (columns parted by something else than a comma).
  for (const auto& [entries, isLeft] :
       {std::pair{&left, true}, std::pair{&right, false}}) {
    for (std::string_view entry : *entries) {
      const std::string_view type = columnTypeOf(entry);
      std::string reason;
      if (columnNameOf(entry).empty() || type.empty()) {
        reason = "no name and type (write a name and a type, such as DeptId int)";
      } else if (type.find_first_of("; ") != std::string_view::npos) {
        reason = "a blank or ';' in its type " + shownInMessage(type) +
                 " (columns are separated by commas)";
      } else {
        continue;
      }
      misses.push_back({isLeft ? entry : std::string_view(),
                        isLeft ? std::string_view() : entry, std::move(reason)});
    }
  }
  // Names that look like one key named apart, where no column is common:
  // beside a common key, near names are names of other things.
  if (haveCommonColumn) return misses;
  if (const std::optional<ColumnMiss> near = nearestColumnMiss(leftSchema, rightSchema)) {
    misses.push_back({near->leftEntry, near->rightEntry,
                      "names alike, maybe one key named apart: not common (a column is "
                      "common only when name and type are equal)"});
  }
  return misses;
}

}  // namespace zundervik
