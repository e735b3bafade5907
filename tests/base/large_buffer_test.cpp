// Large buffers: growing keeps what was written, and mapping pages in ahead
// never changes what they hold.

#include "base/large_buffer.hpp"

#include <gtest/gtest.h>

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

TEST(LargeBuffer, HugeBlocksAreWholeAlignedHugePagesThatMoveAndHoldWhatIsWritten) {
  for (const std::size_t asked : {std::size_t{1}, base::HugeBlock::page, base::HugeBlock::page * 2 + 1}) {
    base::HugeBlock block(asked);
    EXPECT_EQ(block.size() % base::HugeBlock::page, 0u) << asked;
    EXPECT_GE(block.size(), asked);
    EXPECT_LT(block.size() - asked, base::HugeBlock::page);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block.data()) % base::HugeBlock::page, 0u) << asked;
    // Every byte is its own, from the first to the last.
    std::fill_n(block.data(), block.size(), 'h');
    block.data()[block.size() - 1] = 'e';
    char* const where = block.data();
    base::HugeBlock moved(std::move(block));
    EXPECT_EQ(block.data(), nullptr);
    ASSERT_EQ(moved.data(), where);
    EXPECT_EQ(std::count(where, where + moved.size(), 'h'), static_cast<std::ptrdiff_t>(moved.size() - 1));
    base::HugeBlock other(1);
    other = std::move(moved);
    EXPECT_EQ(other.data(), where);
    EXPECT_EQ(other.data()[other.size() - 1], 'e');
  }
}

}  // namespace
