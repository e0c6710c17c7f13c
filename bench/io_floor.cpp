// The I/O floor of a job: what the tool's reads and writes cost with no
// work between them. It reads the input once, writing each block to the
// output (the copy) and to a work file (the temp table files), appends
// the result section's bytes to the output, writes the trace's bytes to
// standard output, writes the result file's bytes to a second work file,
// then reads both work files back once and removes them. A job can go no
// faster than this on the same machine; tool / floor says how far it is.
//
//   io_floor INPUT OUTPUT SECTION_BYTES TRACE_BYTES RESULT_FILE_BYTES
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kBlock = 1 << 18;  // the tool's read and write block

void writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n <= 0) {
      std::perror("io_floor: write");
      std::exit(1);
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Writes `bytes` bytes of `block` (repeated) to fd.
void writeBytes(int fd, const std::vector<char>& block, unsigned long long bytes) {
  while (bytes > 0) {
    const std::size_t piece = std::min<unsigned long long>(bytes, block.size());
    writeAll(fd, block.data(), piece);
    bytes -= piece;
  }
}

int create(const char* path) {
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::perror(path);
    std::exit(1);
  }
  return fd;
}

void readBack(const char* path, std::vector<char>& block) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::perror(path);
    std::exit(1);
  }
  while (::read(fd, block.data(), block.size()) > 0) {
  }
  ::close(fd);
  ::unlink(path);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr,
                 "usage: io_floor INPUT OUTPUT SECTION_BYTES TRACE_BYTES "
                 "RESULT_FILE_BYTES\n");
    return 2;
  }
  const unsigned long long section = std::strtoull(argv[3], nullptr, 10);
  const unsigned long long trace = std::strtoull(argv[4], nullptr, 10);
  const unsigned long long resultFile = std::strtoull(argv[5], nullptr, 10);
  std::vector<char> block(kBlock, 'x');

  const int input = ::open(argv[1], O_RDONLY | O_CLOEXEC);
  if (input < 0) {
    std::perror(argv[1]);
    return 1;
  }
  const int output = create(argv[2]);
  const std::string tables = std::string(argv[2]) + ".floor-tables";
  const std::string result = std::string(argv[2]) + ".floor-result";
  const int tableFile = create(tables.c_str());
  for (ssize_t n; (n = ::read(input, block.data(), block.size())) > 0;) {
    writeAll(output, block.data(), static_cast<std::size_t>(n));
    writeAll(tableFile, block.data(), static_cast<std::size_t>(n));
  }
  ::close(input);
  ::close(tableFile);
  const int resultFd = create(result.c_str());
  writeBytes(resultFd, block, resultFile);
  ::close(resultFd);
  readBack(tables.c_str(), block);
  readBack(result.c_str(), block);
  writeBytes(output, block, section);
  ::close(output);
  writeBytes(STDOUT_FILENO, block, trace);
  return 0;
}
