#include "file_names.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>

namespace {

using zundervik::FileType;
using zundervik::parseFileName;

TEST(FileNames, ReservedPrefix) {
  struct Case {
    const char* name;
    bool reserved;
  };
  const Case kCases[] = {
      {"tmp_tovrenk_(res)", true},
      {"tmp_tovrenk_(result)", true},
      {"tmp_tovrenk_(7)", true},
      {"tmp_tovrenk_(", true},
      {"tmp_tovrenk_A", false},
      {"tmp_tovrenk_%28res%29", false},
      {"out.txt", false},
      {"", false},
      {"./tmp_tovrenk_(res)", false},  // a path; the caller splits it first
  };
  for (const Case& c : kCases)
    EXPECT_EQ(zundervik::isWorkFileName(c.name), c.reserved) << c.name;
}

TEST(FileNames, TempFilesOfTables) {
  struct Case {
    const char* table;
    const char* file;
  };
  const Case kCases[] = {
      {"R", "tmp_tovrenk_R"},
      {"A B", "tmp_tovrenk_A B"},
      {"(res)", "tmp_tovrenk_%28res%29"},
      {"a/b", "tmp_tovrenk_a%2Fb"},
      {"50%", "tmp_tovrenk_50%25"},
      {"tab\t", "tmp_tovrenk_tab%09"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(zundervik::tempFileName(c.table), c.file);
    EXPECT_FALSE(zundervik::isWorkFileName(zundervik::tempFileName(c.table)));
    EXPECT_EQ(parseFileName(c.file), FileType::kTempTable) << c.file;
  }
}

// Every kind, as made, reads back as that kind.
TEST(FileNames, EveryKindIsReadBackAsMade) {
  const std::string pid = std::to_string(::getpid());
  struct Case {
    std::string name;
    const char* expected;
    FileType type;
  };
  const Case kCases[] = {
      {zundervik::tempFileName("R"), "tmp_tovrenk_R", FileType::kTempTable},
      {zundervik::workFileName(FileType::kJoinOutput), "tmp_tovrenk_(res)",
       FileType::kJoinOutput},
      {zundervik::workFileName(FileType::kResult), "tmp_tovrenk_(result)",
       FileType::kResult},
      {zundervik::workFileName(FileType::kLock), "tmp_tovrenk_(lock)", FileType::kLock},
      {zundervik::spillFileName(FileType::kRun, 7), "tmp_tovrenk_(run 7)",
       FileType::kRun},
      {zundervik::spillFileName(FileType::kSpill, 12, "level 0 right"),
       "tmp_tovrenk_(spill 12 level 0 right)", FileType::kSpill},
      {zundervik::uniqueNamePattern(FileType::kNewOutput), nullptr, FileType::kNewOutput},
      {zundervik::uniqueNamePattern(FileType::kJobDirectory), nullptr,
       FileType::kJobDirectory},
      {zundervik::uniqueNamePattern(FileType::kExportStaging), nullptr,
       FileType::kExportStaging},
  };
  for (const Case& c : kCases) {
    std::string name = c.name;
    if (c.expected != nullptr) {
      EXPECT_EQ(name, c.expected);
    } else {
      // As mkostemp(3) and mkdtemp(3) fill the pattern in.
      ASSERT_TRUE(name.ends_with("-XXXXXX")) << name;
      EXPECT_NE(name.find(pid), std::string::npos) << name;
      name.replace(name.size() - 6, 6, "aZ09bY");
    }
    EXPECT_EQ(parseFileName(name), c.type) << name;
  }
}

// Only names of the exact form a job gives are taken for a job's: the
// clean-up of what killed jobs left removes nothing else.
TEST(FileNames, OtherNamesAreNoKind) {
  const char* kNames[] = {
      ".zundervik-out-report",            // a user's file of the old prefix
      ".zundervik-out-notes.txt",         //
      ".zundervik-out-Ab12Cd",            // no process id
      ".zundervik-out-12-Ab12C",          // five letters
      ".zundervik-out-12-Ab12Cde",        // seven
      ".zundervik-out-12-Ab1.Cd",         //
      ".zundervik-out-012-Ab12Cd",        //
      ".zundervik-out-12-Ab12Cd.txt",     //
      "zundervik-job-12-Ab12Cd~",         //
      "zundervik-Ab12Cd",                 // no process id
      "zundervik-job-x-Ab12Cd",           //
      ".zundervik-export",                // the mark of a finished export
      ".zundervik-export-Ab12Cd",         // no process id (made before)
      ".zundervik-export-12-Ab12Cd.csv",  //
      "tmp_tovrenk_(run 1",               // no parenthesis at the end
      "tmp_tovrenk_(run 1) notes",        //
      "tmp_tovrenk_(runaway)",            //
      "tmp_tovrenk_(run )",               //
      "tmp_tovrenk_(run 01)",             //
      "tmp_tovrenk_(run x)",              //
      "tmp_tovrenk_(spill 3 )",           //
      "tmp_tovrenk_(spill 3 a(b)",        //
      "tmp_tovrenk_(lock).old",           //
      "tmp_tovrenk_(Lock)",               //
      "tmp_tovrenk_",                     // no table name
      "tmp_tovrenk_a(b",                  // '(' is escaped in a table's file
      "tmp_tovrenk_50%2",                 // half an escape
      "tmp_tovrenk_50%zz",                //
      "out.txt",                          //
      "",                                 //
  };
  for (const char* name : kNames) EXPECT_EQ(parseFileName(name), std::nullopt) << name;
}

}  // namespace
