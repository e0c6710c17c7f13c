#include "partition_files.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "interrupt.h"
#include "job_error.h"
#include "posix_file.h"
#include "right_index.h"

namespace zundervik {

std::size_t partitionOf(std::string_view key, unsigned level, std::size_t count) {
  // The index takes a key's slot from the low bits of hashText; a
  // partition comes from the high bits of a hash mixed with the level.
  std::uint64_t hash = hashText(key) ^ (0xD6E8FEB86659FD93ull * (level + 1));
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
      fds_(names_.size(), -1),
      buffers_(names_.size()),
      lines_(names_.size(), 0),
      bytes_(names_.size(), 0) {
  for (std::size_t i = 0; i < names_.size(); ++i) {
    fds_[i] = files_.create(names_[i], FileKind::kWorkFile);
    buffers_[i].reserve(kBufferBytes);
  }
}

PartitionFiles::~PartitionFiles() {
  for (int fd : fds_) {
    if (fd >= 0) fileSystem().close(fd);
  }
}

void PartitionFiles::add(std::size_t partition, std::string_view prefix,
                         std::string_view line) {
  std::string& buffer = buffers_[partition];
  const std::size_t size = prefix.size() + line.size() + 1;
  if (buffer.size() + size > kBufferBytes && !buffer.empty()) flush(partition);
  ++lines_[partition];
  bytes_[partition] += size;
  if (size > kBufferBytes) {
    // A line longer than a buffer goes straight to the file: buffers grown
    // to it, one a partition, would hold many times its size.
    for (const std::string_view piece : {prefix, line, std::string_view("\n")})
      writeOut(partition, piece);
    return;
  }
  buffer.append(prefix);
  buffer.append(line);
  buffer.push_back('\n');
}

void PartitionFiles::writeOut(std::size_t partition, std::string_view bytes) {
  const int error = writeAll(fds_[partition], bytes.data(), bytes.size());
  if (error == EINTR) stopIfSignalled();
  if (error != 0)
    throw JobError{describeFileError("cannot write", names_[partition], error)};
}

void PartitionFiles::flush(std::size_t partition) {
  std::string& buffer = buffers_[partition];
  writeOut(partition, buffer);
  buffer.clear();
}

void PartitionFiles::close() {
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (fds_[i] < 0) continue;
    flush(i);
    const int fd = std::exchange(fds_[i], -1);
    if (fileSystem().close(fd) != 0)
      throw JobError{describeFileError("cannot write", names_[i], errno)};
    std::string().swap(buffers_[i]);
  }
}

void PartitionFiles::remove(std::size_t partition) { files_.remove(names_[partition]); }

}  // namespace zundervik
