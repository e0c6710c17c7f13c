// The fields of the result schema as the pairwise joins of the join line
// merge it, without spelling the schema out after each join: the tool's
// merge of schema texts (the left fields but the common columns' and an
// empty closing one, then every right field) costs the width of the result
// so far at each join, which for many tables is the square of their
// columns. Here each field is kept once, in the order it came, with its
// place among the fields still there counted in a tree, so that a join
// costs time in proportion to its right table and its common columns.
#ifndef ZUNDERVIK_RESULT_FIELDS_H_
#define ZUNDERVIK_RESULT_FIELDS_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "comma_fields.h"
#include "schema_text.h"

namespace zundervik {

class ResultFields {
 public:
  // One field of the result schema: its text, and the table of the join
  // line and the column of that table it comes from (-1: the table's last
  // field, the text after its schema's last comma).
  struct Field {
    std::string_view text;
    int alias;
    int column;
  };

  // The fields of schemas[0]. `schemas` (each table of the join line's,
  // in its order) must outlive this and stay unchanged.
  explicit ResultFields(const std::vector<std::string>& schemas);

  // The fields there now: the commas of the result schema, plus one.
  int size() const { return alive_; }
  // The field at `position` (0 up to size() - 1); std::logic_error past them.
  Field at(int position) const;
  // The table the next join takes as its right input.
  int next() const { return static_cast<int>(next_); }

  // The common columns of the result so far with the schema `right`, as
  // the tool's commonColumns(schema text, right) finds them: every pair of
  // an equal entry, by left position, then by right position.
  std::vector<columnPair> commonColumns(std::string_view right) const;
  // The columns of equal name and different type, as typeMismatches(schema
  // text, right) gives them.
  std::vector<TypeMismatch> typeMismatches(std::string_view right) const;

  // Joins the next table of the join line on `pairs` (positions of the
  // fields there now): drops the fields at their left positions and the
  // last field when it is empty, then adds every field of the table.
  void joinNext(std::span<const columnPair> pairs);

  // The fields in their order, and the schema text they spell.
  std::vector<Field> fields() const;
  std::string text() const;

  // The work done so far: fields added or looked at, steps in the tree.
  // What the time of the joins grows with, told apart from the clock.
  std::uint64_t steps() const { return steps_; }

 private:
  // The ids of fields of one name, in their order; those before `head`
  // are gone, and gone ones may follow it (looked past when asked).
  struct NameIds {
    std::vector<int> ids;
    std::size_t head = 0;
  };

  void add(int alias);
  void countIn(int id, int delta);
  int positionOf(int id) const;  // the fields there before it
  int idAt(int position) const;
  bool isEntry(int id) const { return alive_flags_[id] != 0 && id != last_; }
  // The first field there that is an entry (not the last) of this name; -1: none.
  int firstOfName(std::string_view name) const;

  const std::vector<std::string>& schemas_;
  std::vector<Field> all_;         // every field ever added, by id
  std::vector<char> alive_flags_;  // whether each is there now
  std::vector<int> tree_;          // a Fenwick tree of the fields there, by id
  int alive_ = 0;
  int last_ = -1;  // the last field there: not a column entry
  std::size_t next_ = 0;
  // The fields there of each text (exactly those), and of each name.
  std::unordered_map<std::string_view, std::vector<int>> byEntry_;
  mutable std::unordered_map<std::string_view, NameIds> byName_;
  mutable std::uint64_t steps_ = 0;
};

}  // namespace zundervik

#endif  // ZUNDERVIK_RESULT_FIELDS_H_
