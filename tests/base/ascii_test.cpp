#include "base/ascii.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace ascii = quorvane_lib::base::ascii;

// Ports, status codes and prefix lengths all come through here: digits and
// nothing else, within the type.
TEST(AsciiDecimal, ReadsDigitsOnlyWithinTheType) {
  const std::pair<std::string_view, std::optional<std::uint16_t>> cases[] = {
      {"443", 443},
      {"0", 0},
      {"00443", 443},
      {"65535", 65535},
      {"65536", std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {" 80", std::nullopt},
      {"80 ", std::nullopt},
      {"8O", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(ascii::decimal<std::uint16_t>(text), value) << text;
  EXPECT_EQ(ascii::decimal<unsigned>("128"), 128u);
  EXPECT_EQ(ascii::decimal<int>("-5"), std::nullopt);  // no sign, whatever the type
}
