/*
 * Tracks the fields of a join result while schema after schema is joined on, without renumbering
 * them. A field gets a fixed id, its index in all_, and keeps it even when dropped; a position
 * counts just the fields still there, and tree_, a Fenwick tree of their flags, turns one into the
 * other. commonColumns() and typeMismatches() compare the present fields with a right-hand schema;
 * joinNext() drops the left copies and adds the next schema. Positions taken before a join do not
 * hold after it.
 */
#include "result_fields.h"

#include <algorithm>
#include <stdexcept>
#include <unordered_set>

namespace zundervik {

ResultFields::ResultFields(const std::vector<std::string>& schemas) : schemas_(schemas) {
  std::size_t total = 0;
  for (const std::string& schema : schemas) total += countCommas(schema) + 1;
  all_.reserve(total);
  alive_flags_.reserve(total);
  // Slot 0 of a Fenwick tree is unused, hence the one more. The tree is not resized later, so
  // total has to count the fields of all schemas up front.
  tree_.assign(total + 1, 0);
  if (!schemas_.empty()) add(0);
}

void ResultFields::countIn(int id, int delta) {
  // i & (~i + 1) is the lowest set bit of i. Id 4 starts at slot 5 and goes on to 6 and 8, the
  // slots whose ranges hold it.
  for (std::size_t i = static_cast<std::size_t>(id) + 1; i < tree_.size();
       i += i & (~i + 1)) {
    tree_[i] += delta;
    ++steps_;
  }
}

int ResultFields::positionOf(int id) const {
  int count = 0;
  for (std::size_t i = static_cast<std::size_t>(id); i > 0; i -= i & (~i + 1)) {
    count += tree_[i];
    ++steps_;
  }
  return count;
}

int ResultFields::idAt(int position) const {
  // The smallest id with position + 1 fields there up to it.
  std::size_t at = 0;
  int rest = position + 1;
  std::size_t step = 1;
  while (step * 2 < tree_.size()) step *= 2;
  // With ids 0, 2 and 3 left of four, position 1 starts with rest = 2: slot 4 holds 3, too many;
  // slot 2 holds 1, so at = 2 and rest = 1; slot 3 holds 1, not less, and id 2 is the answer.
  for (; step > 0; step /= 2) {
    ++steps_;
    if (at + step < tree_.size() && tree_[at + step] < rest) {
      at += step;
      rest -= tree_[at];
    }
  }
  return static_cast<int>(at);
}

void ResultFields::add(int alias) {
  const std::string_view schema = schemas_[static_cast<std::size_t>(alias)];
  std::size_t start = 0;
  for (int column = 0;; ++column) {
    const std::size_t comma = findComma(schema, start);
    const std::string_view text =
        schema.substr(start, comma == kNoField ? std::string_view::npos : comma - start);
    const int id = static_cast<int>(all_.size());
    // The text is a view into schemas_, whose strings must stay put; column -1 marks what follows
    // the last comma.
    all_.push_back({text, alias, comma == kNoField ? -1 : column});
    alive_flags_.push_back(1);
    countIn(id, 1);
    ++alive_;
    byEntry_[text].push_back(id);
    byName_[columnNameOf(text)].ids.push_back(id);
    last_ = id;
    if (comma == kNoField) break;
    start = comma + 1;
  }
  next_ = static_cast<std::size_t>(alias) + 1;
}

ResultFields::Field ResultFields::at(int position) const {
  if (position < 0 || position >= alive_)
    throw std::logic_error("a result field past the result's fields");
  return all_[static_cast<std::size_t>(idAt(position))];
}

std::vector<columnPair> ResultFields::commonColumns(std::string_view right) const {
  const std::vector<std::string_view> rightColumns = schemaEntries(right);
  steps_ += rightColumns.size();
  std::unordered_map<std::string_view, std::vector<std::int32_t>> rightPositions;
  for (std::size_t j = 0; j < rightColumns.size(); ++j)
    rightPositions[rightColumns[j]].push_back(static_cast<std::int32_t>(j));
  std::vector<columnPair> pairs;
  for (const auto& [text, positions] : rightPositions) {
    const auto found = byEntry_.find(text);
    if (found == byEntry_.end()) continue;
    for (int id : found->second) {
      ++steps_;
      if (!isEntry(id)) continue;
      const std::int32_t left = positionOf(id);
      for (std::int32_t j : positions) pairs.push_back({left, j});
    }
  }
  // The hash map gives the texts in no fixed order. An entry at 0 and 2 on the left and at 1 on
  // the right gives {0, 1} and {2, 1}.
  std::sort(pairs.begin(), pairs.end(), [](const columnPair& x, const columnPair& y) {
    return x.leftIndex != y.leftIndex ? x.leftIndex < y.leftIndex
                                      : x.rightIndex < y.rightIndex;
  });
  return pairs;
}

int ResultFields::firstOfName(std::string_view name) const {
  const auto found = byName_.find(name);
  if (found == byName_.end()) return -1;
  NameIds& list = found->second;
  // Dropped ids stay in this list and never come back, so head moves forward only and passes a
  // dropped id once. Ids rise in the list, so the first one alive is also the leftmost field.
  while (list.head < list.ids.size() && alive_flags_[list.ids[list.head]] == 0) {
    ++list.head;
    ++steps_;
  }
  // The last field is the latest there, so nothing there follows it.
  if (list.head == list.ids.size() || list.ids[list.head] == last_) return -1;
  return list.ids[list.head];
}

std::vector<TypeMismatch> ResultFields::typeMismatches(std::string_view right) const {
  const std::vector<std::string_view> rightEntries = schemaEntries(right);
  steps_ += rightEntries.size();
  std::unordered_map<std::string_view, std::string_view> rightByName;
  for (std::string_view entry : rightEntries)
    rightByName.emplace(columnNameOf(entry), entry);
  // Names that are a common column once are no mismatch.
  std::unordered_set<std::string_view> namesDone;
  for (std::string_view entry : rightEntries) {
    const auto found = byEntry_.find(entry);
    if (found == byEntry_.end()) continue;
    if (std::any_of(found->second.begin(), found->second.end(), [this](int id) {
          ++steps_;
          return isEntry(id);
        }))
      namesDone.insert(columnNameOf(entry));
  }
  std::vector<std::pair<int, TypeMismatch>> found;
  for (const auto& [name, rightEntry] : rightByName) {
    if (namesDone.count(name) != 0) continue;
    const int id = firstOfName(name);
    if (id < 0) continue;
    found.push_back(
        {positionOf(id), {all_[static_cast<std::size_t>(id)].text, rightEntry}});
  }
  std::sort(found.begin(), found.end(),
            [](const auto& x, const auto& y) { return x.first < y.first; });
  std::vector<TypeMismatch> mismatches;
  for (const auto& [position, mismatch] : found) mismatches.push_back(mismatch);
  return mismatches;
}

void ResultFields::joinNext(std::span<const columnPair> pairs) {
  if (next_ >= schemas_.size()) throw std::logic_error("a join past the join line");
  // The places are those before the join: every id first, then the drops.
  std::vector<int> gone;
  for (const columnPair& pair : pairs) {
    if (pair.leftIndex < 0 || pair.leftIndex >= alive_)
      throw std::logic_error("a common column past the result's fields");
    gone.push_back(idAt(pair.leftIndex));
  }
  if (all_[static_cast<std::size_t>(last_)].text.empty()) gone.push_back(last_);
  std::unordered_set<std::string_view> touched;
  for (int id : gone) {
    // One left field may be in several pairs; counting it out twice would spoil tree_ and alive_.
    if (alive_flags_[id] == 0) continue;
    alive_flags_[id] = 0;
    countIn(id, -1);
    --alive_;
    touched.insert(all_[static_cast<std::size_t>(id)].text);
  }
  for (std::string_view text : touched) {
    std::vector<int>& ids = byEntry_[text];
    steps_ += ids.size();
    std::erase_if(ids, [this](int id) { return alive_flags_[id] == 0; });
  }
  // Added after the drops, so a common column ends up where the right schema has it: "a,b," joined
  // with "b,c," on b loses its b and its empty last field, and gives "a,b,c,".
  add(static_cast<int>(next_));
}

std::vector<ResultFields::Field> ResultFields::fields() const {
  std::vector<Field> fields;
  fields.reserve(static_cast<std::size_t>(alive_));
  for (std::size_t id = 0; id < all_.size(); ++id)
    if (alive_flags_[id] != 0) fields.push_back(all_[id]);
  steps_ += all_.size();
  return fields;
}

std::string ResultFields::text() const {
  std::string text;
  bool first = true;
  for (const Field& field : fields()) {
    // The flag decides, not text.empty(): an empty first field still needs a comma after it.
    if (!first) text.push_back(',');
    text.append(field.text);
    first = false;
  }
  return text;
}

}  // namespace zundervik
