#include "byte_buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

using zundervik::ByteBuffer;

// Appends of every size around the capacity, from an empty buffer and from
// a reserved one, keep every byte in order.
TEST(ByteBuffer, AppendsKeepEveryByteAcrossGrowth) {
  static const std::size_t kReserved[] = {0, 1, 7, 64};
  for (std::size_t reserved : kReserved) {
    ByteBuffer buffer;
    buffer.reserve(reserved);
    std::string expected;
    for (std::size_t length = 0; length < 300; ++length) {
      const std::string piece(length, static_cast<char>('a' + length % 26));
      buffer.append(piece);
      buffer.push_back('\n');
      expected += piece + '\n';
    }
    EXPECT_EQ(buffer.view(), expected) << "reserved " << reserved;
    EXPECT_GE(buffer.capacity(), buffer.size());
    buffer.clear();
    EXPECT_TRUE(buffer.empty());
    buffer.append("again");
    EXPECT_EQ(buffer.view(), "again");
  }
}

TEST(ByteBuffer, ReserveKeepsContentsAndMoveTakesThem) {
  ByteBuffer buffer;
  buffer.append("");  // nothing to copy into no storage
  EXPECT_TRUE(buffer.empty());
  buffer.append("kept");
  buffer.reserve(1 << 16);
  EXPECT_EQ(buffer.view(), "kept");
  EXPECT_GE(buffer.capacity(), 1u << 16);
  buffer.reserve(2);  // never shrinks
  EXPECT_EQ(buffer.view(), "kept");

  ByteBuffer taken(std::move(buffer));
  EXPECT_EQ(taken.view(), "kept");
  EXPECT_TRUE(buffer.empty());  // a moved-from buffer is empty
  EXPECT_EQ(buffer.capacity(), 0u);
  buffer.push_back('x');  // and usable again
  EXPECT_EQ(buffer.view(), "x");
  taken = std::move(buffer);
  EXPECT_EQ(taken.view(), "x");
}

}  // namespace
