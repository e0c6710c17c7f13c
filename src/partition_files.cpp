#include "partition_files.h"

#include <utility>

#include "key_hash.h"

namespace zundervik {

std::size_t partitionOf(std::string_view key, unsigned level, std::size_t count) {
  // The index takes a key's slot from the low bits of the job's keyed
  // hash; a partition comes from the high bits of that hash mixed with the
  // level. Keys cannot be chosen to fill one partition at every level, as
  // they cannot be chosen to share a hash.
  std::uint64_t hash =
      keyedHash(key, jobHashKey()) ^ (0xD6E8FEB86659FD93ull * (level + 1));
  hash ^= hash >> 33;
  hash *= 0xFF51AFD7ED558CCDull;
  hash ^= hash >> 33;
  // Scaled, not taken modulo `count`: no division, and no bias worth
  // mentioning for a count below 2^32.
  return static_cast<std::size_t>(((hash >> 32) * count) >> 32);
}

PartitionFiles::PartitionFiles(WorkFiles& files, std::vector<std::string> names)
    : files_(files),
      names_(std::move(names)),
      lines_(names_.size(), 0),
      bytes_(names_.size(), 0) {
  for (const std::string& name : names_) {
    outputs_.push_back(std::make_unique<OutputFile>());
    files_.createOutput(*outputs_.back(), name, FileKind::kWorkFile,
                        {.blockBytes = kBufferBytes, .behind = false});
  }
}

void PartitionFiles::add(std::size_t partition, std::string_view prefix,
                         std::string_view line) {
  ++lines_[partition];
  bytes_[partition] += prefix.size() + line.size() + 1;
  outputs_[partition]->writeLine(prefix, line);
}

void PartitionFiles::close() {
  for (auto& output : outputs_) {
    if (output == nullptr) continue;
    output->close();
    output.reset();
  }
}

void PartitionFiles::remove(std::size_t partition) { files_.remove(names_[partition]); }

}  // namespace zundervik
