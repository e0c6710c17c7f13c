// The column entries of a schema text ("x int,y char,"): each is a name and
// a type, and two tables share a column only when both are equal.
#ifndef ZUNDERVIK_SCHEMA_TEXT_H_
#define ZUNDERVIK_SCHEMA_TEXT_H_

#include <string_view>
#include <vector>

namespace zundervik {

// The column entries of a schema text: its fields before the last comma.
std::vector<std::string_view> schemaEntries(std::string_view schema);

// The column name of an entry: the text before its first blank ("x" of
// "x int"), or the whole entry when it has no blank.
std::string_view columnNameOf(std::string_view entry);
// The type of an entry: the text after its first blank ("varchar(20)",
// "unsigned int"), or "" when it has no blank.
std::string_view columnTypeOf(std::string_view entry);

// A column name that two schemas both have, with different types: the
// classic reason why a join does not use a column.
struct TypeMismatch {
  std::string_view leftEntry;
  std::string_view rightEntry;
};

// The column names that `left` and `right` both have but never with the
// same type, each once, in `left`'s order, with the first entry of each
// side. A name that is a common column (an equal entry on both sides) is
// no mismatch, even when it also comes with another type.
std::vector<TypeMismatch> typeMismatches(std::string_view left, std::string_view right);

}  // namespace zundervik

#endif  // ZUNDERVIK_SCHEMA_TEXT_H_
