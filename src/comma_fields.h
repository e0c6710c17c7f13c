// Fields of comma-separated records (data rows and schemas), read and
// changed in place. A field never holds a comma; quotes mean nothing here.
// These run for every row the join reads, so they are inline.
#ifndef ZUNDERVIK_COMMA_FIELDS_H_
#define ZUNDERVIK_COMMA_FIELDS_H_

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace zundervik {

// One common column of a pairwise join: its position in the left schema
// text and in the right schema text.
struct columnPair {
  std::int32_t leftIndex;
  std::int32_t rightIndex;
};

inline constexpr std::size_t kNoField = std::string_view::npos;

// The first comma at or after `from`, or kNoField. Fields are short, so
// eight bytes are tested at a time here rather than in a call to memchr
// for each field.
inline std::size_t findComma(std::string_view text, std::size_t from) {
  constexpr std::uint64_t kLowBits = 0x7F7F7F7F7F7F7F7Full;
  std::size_t i = from;
  if (i >= text.size()) return kNoField;
  for (; text.size() - i >= 8; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    const std::uint64_t x = word ^ (0x0101010101010101ull * ',');
    // The high bit of each byte that is zero in x, i.e. a comma in text.
    const std::uint64_t commas = ~(((x & kLowBits) + kLowBits) | x | kLowBits);
    if (commas != 0) {
      const int bit = std::endian::native == std::endian::little
                          ? std::countr_zero(commas)
                          : std::countl_zero(commas);
      return i + static_cast<std::size_t>(bit / 8);
    }
  }
  for (; i < text.size(); ++i) {
    if (text[i] == ',') return i;
  }
  return kNoField;
}

// The start of the field at `index`, or kNoField when the text has fewer
// fields.
inline std::size_t fieldStart(std::string_view text, int index) {
  std::size_t start = 0;
  for (int i = 0; i < index; ++i) {
    const std::size_t comma = findComma(text, start);
    if (comma == kNoField) return kNoField;
    start = comma + 1;
  }
  return start;
}

// The field at `index`; an index past the last field gives the last field.
inline std::string_view fieldAt(std::string_view text, int index) {
  std::size_t start = fieldStart(text, index);
  if (start == kNoField) start = text.rfind(',') + 1;  // no comma: npos + 1 is 0
  const std::size_t comma = findComma(text, start);
  return text.substr(start, comma == kNoField ? kNoField : comma - start);
}

// The number of times `byte` occurs in the text. Counted in runs of up to
// 255 bytes into a byte-sized sum, a loop that the compiler turns into wide
// compares (std::count goes byte by byte).
inline std::size_t countByte(std::string_view text, char byte) {
  std::size_t count = 0;
  while (!text.empty()) {
    const std::size_t run = std::min<std::size_t>(text.size(), 255);
    unsigned char inRun = 0;
    for (std::size_t i = 0; i < run; ++i) inRun += text[i] == byte;
    count += inRun;
    text.remove_prefix(run);
  }
  return count;
}

// The number of commas: the index of the last field.
inline int countCommas(std::string_view text) {
  return static_cast<int>(countByte(text, ','));
}

// The text before and after the field at `index`: together, the text with
// that field emptied and its commas kept. A missing field leaves the whole
// text before it.
struct AroundField {
  std::string_view before;
  std::string_view after;
};
inline AroundField aroundField(std::string_view text, int index) {
  const std::size_t start = fieldStart(text, index);
  if (start == kNoField) return {text, {}};
  const std::size_t end = findComma(text, start);
  return {text.substr(0, start), end == kNoField ? std::string_view() : text.substr(end)};
}

// Empties the field at `index` in place (see aroundField).
inline void emptyField(std::string& text, int index) {
  const AroundField around = aroundField(text, index);
  text.erase(around.before.size(),
             text.size() - around.before.size() - around.after.size());
}

// The fields of a row, split once, for keys of many columns: each one
// found by fieldAt would scan the row from its start again.
inline const std::vector<std::string_view>& splitFields(std::string_view row) {
  static thread_local std::vector<std::string_view> fields;
  fields.clear();
  std::size_t start = 0;
  for (std::size_t comma = findComma(row, start); comma != kNoField;
       comma = findComma(row, start)) {
    fields.push_back(row.substr(start, comma - start));
    start = comma + 1;
  }
  fields.push_back(row.substr(start));
  return fields;
}

// Up to this many key columns, each is found by fieldAt.
inline constexpr std::size_t kFewKeyFields = 8;

// The row's fields at the given indexes (fieldAt), joined with commas into
// *key. Values never hold a comma, so equal keys mean equal values field by
// field. Time in proportion to the row's length, however many fields.
inline void buildKey(std::string_view row, const std::vector<int>& fields,
                     std::string* key) {
  key->clear();
  if (fields.size() <= kFewKeyFields) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i > 0) key->push_back(',');
      key->append(fieldAt(row, fields[i]));
    }
    return;
  }
  const std::vector<std::string_view>& parts = splitFields(row);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) key->push_back(',');
    // An index past the last field gives the last field, as in fieldAt.
    const std::size_t index = std::min<std::size_t>(fields[i], parts.size() - 1);
    key->append(parts[index]);
  }
}

// The row's key in the given fields: the field itself when there is one
// (a view into the row), else buildKey into *built (a view into that).
inline std::string_view keyOf(std::string_view row, const std::vector<int>& fields,
                              std::string* built) {
  if (fields.size() == 1) return fieldAt(row, fields[0]);
  buildKey(row, fields, built);
  return *built;
}

// Whether buildKey(row, fields) would give `key`, without building it.
inline bool rowKeyEquals(std::string_view row, const std::vector<int>& fields,
                         std::string_view key) {
  if (fields.size() == 1) return fieldAt(row, fields[0]) == key;
  if (fields.size() > kFewKeyFields) {
    static thread_local std::string built;
    buildKey(row, fields, &built);
    return built == key;
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const bool last = i + 1 == fields.size();
    const std::size_t end = last ? key.size() : findComma(key, 0);
    if (end == kNoField) return false;  // the key has fewer values
    if (fieldAt(row, fields[i]) != key.substr(0, end)) return false;
    key.remove_prefix(last ? end : end + 1);
  }
  return true;
}

}  // namespace zundervik

#endif  // ZUNDERVIK_COMMA_FIELDS_H_
