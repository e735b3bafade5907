// Large buffers: growing keeps what was written, and mapping pages in ahead
// never changes what they hold.

#include "base/large_buffer.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace quorvane_lib;

TEST(LargeBuffer, AppendingPastTheRoomKeepsEveryByteInOrder) {
  std::string out;
  std::string expected;
  // Rows of different sizes across the advice's threshold, with NUL bytes.
  for (std::size_t i = 0; i < 40; ++i) {
    const std::string row =
        std::string(std::size_t{1} << (i % 23), static_cast<char>('a' + i % 26)) + std::string(1, '\0');
    base::append_large(out, row);
    expected += row;
  }
  EXPECT_GE(out.size(), base::large_buffer_bytes);
  EXPECT_EQ(out, expected);
}

template <class Buffer>
void expect_room_kept(Buffer out) {
  auto mapping = base::reserve_room(out, 20'000'000);
  const auto* const where = out.data();
  std::string expected(reinterpret_cast<const char*>(out.data()), out.size());
  // Rows that cross the steps it is mapped in by, one of them several at once.
  for (const std::size_t size :
       {std::size_t{100}, std::size_t{3'000'000}, std::size_t{9'500'000}, std::size_t{1}, std::size_t{7'000'000}}) {
    const std::string row(size, static_cast<char>('a' + size % 26));
    base::append_in_room(out, row, mapping);
    expected += row;
    ASSERT_EQ(out.data(), where) << "moved within its room at " << out.size();
  }
  // Past the room, it moves and keeps everything.
  const std::string last(2'000'000, 'z');
  base::append_in_room(out, last, mapping);
  EXPECT_FALSE(mapping.running());
  expected += last;
  EXPECT_TRUE(std::string_view(reinterpret_cast<const char*>(out.data()), out.size()) == expected);
}

TEST(LargeBuffer, ATextInItsRoomStaysWhereItIsAndGrowsPastItWhole) {
  expect_room_kept(std::string("["));
  expect_room_kept(std::vector<std::uint8_t>{'[', '{'});

  // A text that already holds more than a step.
  std::string big(9'000'000, 'b');
  auto mapping = base::reserve_room(big, 30'000'000);
  EXPECT_GE(big.capacity(), 30'000'000u);
  EXPECT_EQ(big, std::string(9'000'000, 'b'));
}

// Pages of the range that are in memory.
std::size_t resident_pages(const void* data, std::size_t size) {
  const std::size_t page = 4096;
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(page - 1);
  if (end <= begin) return 0;
  std::vector<unsigned char> in((end - begin) / page);
  if (mincore(reinterpret_cast<void*>(begin), end - begin, in.data()) != 0) return static_cast<std::size_t>(-1);
  return static_cast<std::size_t>(std::count_if(in.begin(), in.end(), [](unsigned char c) { return c & 1; }));
}

TEST(LargeBuffer, ARoomIsMappedInAheadOfItsTextOnlyALittle) {
  std::vector<std::uint8_t> out;
  auto mapping = base::reserve_room(out, 64'000'000);
  ASSERT_TRUE(mapping.running());
  const std::string row(200'000, 'r');
  std::string expected;
  while (out.size() < 3'000'000) {
    base::append_in_room(out, row, mapping);
    expected += row;
  }
  mapping.stop();
  EXPECT_FALSE(mapping.running());
  EXPECT_TRUE(std::string_view(reinterpret_cast<const char*>(out.data()), out.size()) == expected);
  // Ahead of the text's end, at most the lead (two steps) and a little
  // more (a huge page, where the system makes them unasked): the 64 MB bound
  // is not mapped in.
  const std::size_t ahead = 3 * base::large_buffer_bytes;
  EXPECT_EQ(resident_pages(out.data() + out.size() + ahead, out.capacity() - out.size() - ahead), 0u);
}

TEST(LargeBuffer, ReservingAndPrefaultingLeaveTheContentAsItWas) {
  std::string text(5'000'000, 'x');
  text[4'999'999] = 'y';
  base::reserve_large(text, 12'000'000);
  EXPECT_GE(text.capacity(), 12'000'000u);
  ASSERT_EQ(text.size(), 5'000'000u);
  EXPECT_EQ(text.back(), 'y');
  EXPECT_EQ(text.find_first_not_of('x'), 4'999'999u);

  std::vector<std::uint8_t> bytes{1, 2, 3};
  base::reserve_large(bytes, 9'000'000);
  EXPECT_GE(bytes.capacity(), 9'000'000u);
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{1, 2, 3}));

  // Pages already written, partly written and never written.
  std::vector<char> region(3 * 4096 + 100, 0);
  region[10] = 'a';
  region[5000] = 'b';
  base::prefault(region.data(), region.size());
  base::prefault(region.data() + 1, 0);
  EXPECT_EQ(region[10], 'a');
  EXPECT_EQ(region[5000], 'b');
  EXPECT_EQ(std::count(region.begin(), region.end(), 0), static_cast<std::ptrdiff_t>(region.size() - 2));
}

TEST(LargeBuffer, RoomMappedAheadOnAnotherThreadHoldsExactlyWhatIsWritten) {
  for (const std::size_t capacity : {std::size_t{1000}, std::size_t{30'000'000}}) {
    std::string text = "kept";
    auto mapping = base::reserve_mapping_ahead(text, capacity);
    ASSERT_GE(text.capacity(), capacity);
    const auto* const where = text.data();
    std::string expected = "kept";
    // Written while the other thread maps the room in, from the same end.
    for (std::size_t i = 0; text.size() + 4096 <= capacity; ++i) {
      const std::string piece(4096, static_cast<char>('a' + i % 26));
      text += piece;
      expected += piece;
    }
    EXPECT_EQ(text.data(), where) << capacity;
    mapping.stop();
    mapping.stop();
    EXPECT_TRUE(text == expected) << capacity;
  }
  // Replaced while it runs: the old one stops first.
  std::string first;
  std::string second;
  auto mapping = base::reserve_mapping_ahead(first, 20'000'000);
  mapping = base::reserve_mapping_ahead(second, 20'000'000);
  mapping.stop();
  EXPECT_TRUE(first.empty() && second.empty());
}

}  // namespace
