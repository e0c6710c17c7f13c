// Rows spread over work files by a hash of their key: the partitions of a
// hash join whose right input is larger than the memory budget.
#ifndef ZUNDERVIK_PARTITION_FILES_H_
#define ZUNDERVIK_PARTITION_FILES_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "output_file.h"
#include "work_files.h"

namespace zundervik {

// The partition, of `count`, that a key belongs to at a partitioning
// `level`. Each level hashes differently, so that the keys of one
// partition spread over the partitions of the next level. Its bits are
// not those that place a key in the right input's index.
std::size_t partitionOf(std::string_view key, unsigned level, std::size_t count);

// `count` work files written side by side, each an OutputFile with a small
// block written here and now. Each file is made (and later removed)
// through the job's WorkFiles; a failed write throws JobError.
class PartitionFiles {
 public:
  // Bytes each file collects before it is written.
  static constexpr std::size_t kBufferBytes = 1 << 16;

  // Creates the files `names` (one per partition).
  PartitionFiles(WorkFiles& files, std::vector<std::string> names);
  PartitionFiles(const PartitionFiles&) = delete;
  PartitionFiles& operator=(const PartitionFiles&) = delete;

  std::size_t count() const { return names_.size(); }
  const std::string& name(std::size_t partition) const { return names_[partition]; }

  // Appends `prefix` + `line` + a line feed to a partition's file.
  void add(std::size_t partition, std::string_view prefix, std::string_view line);

  // Writes out what is buffered and closes the files; their buffers go.
  void close();

  // Lines and bytes (line feeds included) added to a partition.
  std::uint64_t lines(std::size_t partition) const { return lines_[partition]; }
  std::uint64_t bytes(std::size_t partition) const { return bytes_[partition]; }

  // Removes a partition's file.
  void remove(std::size_t partition);

 private:
  WorkFiles& files_;
  std::vector<std::string> names_;
  std::vector<std::unique_ptr<OutputFile>> outputs_;
  std::vector<std::uint64_t> lines_, bytes_;
};

}  // namespace zundervik

#endif  // ZUNDERVIK_PARTITION_FILES_H_
