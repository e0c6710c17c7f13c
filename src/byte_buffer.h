// A growable buffer of bytes for output that is appended to piece by piece
// and handed to the background writer in blocks.
#ifndef ZUNDERVIK_BYTE_BUFFER_H_
#define ZUNDERVIK_BYTE_BUFFER_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string_view>
#include <utility>

namespace zundervik {

// memcpy, kept out of line: inlined where the source is a small array
// (the digits of a number), it draws warnings about reading past the array
// for a size that never reaches it.
[[gnu::noinline]] inline void copyLongBytes(char* to, const char* from, std::size_t n) {
  std::memcpy(to, from, n);
}

// Copies n bytes like memcpy. Most pieces of a trace or output line are a
// few dozen bytes, which two overlapping moves of a fixed size copy here
// without a call.
inline void copyBytes(char* to, const char* from, std::size_t n) {
  auto moves = [&](auto word) {
    decltype(word) head, tail;
    std::memcpy(&head, from, sizeof word);
    std::memcpy(&tail, from + n - sizeof word, sizeof word);
    std::memcpy(to, &head, sizeof word);
    std::memcpy(to + n - sizeof word, &tail, sizeof word);
  };
  struct Bytes16 {
    char bytes[16];
  };
  if (n > 32) {
    copyLongBytes(to, from, n);
  } else if (n >= 16) {
    moves(Bytes16{});
  } else if (n >= 8) {
    moves(std::uint64_t{});
  } else if (n >= 4) {
    moves(std::uint32_t{});
  } else if (n > 0) {
    to[0] = from[0];
    to[n / 2] = from[n / 2];
    to[n - 1] = from[n - 1];
  }
}

// Unlike std::string, new storage is never zeroed, and an append that fits
// is a bounds check and a copy, inlined at the caller. Moving it moves the
// storage and leaves the source empty, without storage.
class ByteBuffer {
 public:
  ByteBuffer() = default;
  ByteBuffer(ByteBuffer&& other) noexcept { *this = std::move(other); }
  ByteBuffer& operator=(ByteBuffer&& other) noexcept {
    storage_ = std::move(other.storage_);
    end_ = other.end_;
    limit_ = other.limit_;
    other.end_ = other.limit_ = nullptr;
    return *this;
  }

  const char* data() const { return storage_.get(); }
  std::size_t size() const { return static_cast<std::size_t>(end_ - storage_.get()); }
  std::size_t capacity() const {
    return static_cast<std::size_t>(limit_ - storage_.get());
  }
  bool empty() const { return end_ == storage_.get(); }
  std::string_view view() const { return {data(), size()}; }

  // Forgets the contents and keeps the storage.
  void clear() { end_ = storage_.get(); }

  // Forgets the contents, and the storage too when it is larger than
  // `bytes`: room grown for one long line is given back.
  void clearKeepingAtMost(std::size_t bytes) {
    if (capacity() > bytes) {
      storage_.reset();
      end_ = limit_ = nullptr;
    }
    clear();
  }

  // Makes room for at least `bytes` in all, keeping the contents.
  void reserve(std::size_t bytes) {
    if (bytes <= capacity()) return;
    const std::size_t used = size();
    std::unique_ptr<char[]> larger(new char[bytes]);
    if (used > 0) std::memcpy(larger.get(), storage_.get(), used);
    storage_ = std::move(larger);
    end_ = storage_.get() + used;
    limit_ = storage_.get() + bytes;
  }

  void append(std::string_view text) {
    if (text.empty()) return;
    if (text.size() > static_cast<std::size_t>(limit_ - end_)) makeRoom(text.size());
    copyBytes(end_, text.data(), text.size());
    end_ += text.size();
  }

  // Makes the buffer `bytes` longer and returns where the new bytes start,
  // for the caller to fill.
  char* extend(std::size_t bytes) {
    if (bytes > static_cast<std::size_t>(limit_ - end_)) makeRoom(bytes);
    char* start = end_;
    end_ += bytes;
    return start;
  }

  // Appends the parts and a line feed, with one check of the room.
  void appendLine(std::initializer_list<std::string_view> parts) {
    std::size_t length = 1;
    for (std::string_view part : parts) length += part.size();
    char* next = extend(length);
    for (std::string_view part : parts) {
      copyBytes(next, part.data(), part.size());
      next += part.size();
    }
    *next = '\n';
  }

  void push_back(char c) {
    if (end_ == limit_) makeRoom(1);
    *end_++ = c;
  }

 private:
  // At least doubles, so that appends take amortised constant time; an
  // append larger than the whole buffer gets what it needs and a little
  // more, not twice that (a long line would take twice its size). Kept
  // out of line so that the appends stay small enough to be inlined.
  [[gnu::noinline]] void makeRoom(std::size_t more) {
    constexpr std::size_t kSlack = 4096;
    const std::size_t needed = size() + more;
    if (more > capacity()) {
      reserve(needed + kSlack);
    } else {
      reserve(needed > 2 * capacity() ? needed : 2 * capacity());
    }
  }

  std::unique_ptr<char[]> storage_;
  char* end_ = nullptr;
  char* limit_ = nullptr;
};

}  // namespace zundervik

#endif  // ZUNDERVIK_BYTE_BUFFER_H_
