// The directory a zundervik-export job is written into: built beside DIR
// (held locked, so that no clean-up takes it for a killed export's), DIR
// looked at before the work and again under a lock on its parent (new,
// empty, or an earlier export and the files its mark says it wrote), then
// put in DIR's place, trading places with an earlier export in one step;
// the earlier export removed file by file, never what it did not write.
// A DIR that is a mount point, which no rename can replace, is filled in
// place from an export built inside it.
#ifndef ZUNDERVIK_EXPORT_DIRECTORY_H_
#define ZUNDERVIK_EXPORT_DIRECTORY_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zundervik {

class StagingDirectory;

// The name of the file that marks a directory as an export and lists the
// files it wrote, so that a later export may replace them.
inline constexpr char kExportMark[] = ".zundervik-export";
// The copy of the input an export holds.
inline constexpr char kExportCopyName[] = "input_copy.txt";

class ExportDirectory {
 public:
  // Looks at `directory` (DIR, without slashes at its end): refuses, with
  // JobError, a link, a file, a directory that holds files and is no
  // export, and an export that holds files it did not write; removes what
  // killed exports left beside it; makes the directory the export is built
  // in. Nothing of DIR is changed.
  explicit ExportDirectory(std::string directory);
  // Removes the directory being built, unless it took DIR's place.
  ~ExportDirectory();
  ExportDirectory(const ExportDirectory&) = delete;
  ExportDirectory& operator=(const ExportDirectory&) = delete;

  // `name` in the directory being built.
  std::string pathOf(std::string_view name) const;

  // Writes the mark, listing `written` (every file the export wrote, by
  // name), and puts the export in DIR's place: under a lock on DIR's
  // parent, DIR is looked at again (another export may have put one there
  // since) and refused or replaced as the constructor says. Throws JobError.
  void putInPlace(const std::vector<std::string>& written);

 private:
  std::string directory_;
  bool inPlace_ = false;  // DIR is a mount point: filled in place
  std::unique_ptr<StagingDirectory> staging_;
};

}  // namespace zundervik

#endif  // ZUNDERVIK_EXPORT_DIRECTORY_H_
