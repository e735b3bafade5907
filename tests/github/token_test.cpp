/*
 * Checks the expiry rules as plain functions, with no store, network or real clock. The three
 * belong to one path: a reply yields an expiry, its stored text is parsed again, and the result is
 * weighed against the clock to decide on a renewal. Since the clock is an argument, limits are
 * tested to the exact millisecond, and 0 stands for an unknown expiry.
 */
#include "github/token.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

using nlohmann::json;
namespace github = quorvane_lib::github;

namespace {
constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
}

TEST(GithubTokenRules, StoredExpiryTexts) {
  const struct {
    std::string text;
    std::optional<std::uint64_t> value;
  } cases[] = {
      {"0", 0},
      {"1712345678901", 1712345678901},
      {"+5", 5},  // a plus sign is read, as a long past expiry
      {"18446744073709551615", most},
      {"18446744073709551616", std::nullopt},  // past 64 bits
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"-5", std::nullopt},
      {"abc", std::nullopt},
      {"12a", std::nullopt},
      {" 12", std::nullopt},
      {"++1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(github::parse_expiry(c.text), c.value);
  }
}

TEST(GithubTokenRules, RenewalIsDueWithinTheMarginOnly) {
  const std::int64_t now = 1'800'000'000'000;
  const auto at = static_cast<std::uint64_t>(now);
  EXPECT_FALSE(github::refresh_due(0, now));  // no expiry known
  EXPECT_FALSE(github::refresh_due(at + 60'000, now));
  // 59'999 ms are left, one less than the margin; with exactly 60'000 left nothing is due yet.
  EXPECT_TRUE(github::refresh_due(at + 59'999, now));
  EXPECT_TRUE(github::refresh_due(at, now));
  EXPECT_TRUE(github::refresh_due(5, now));
  EXPECT_FALSE(github::refresh_due(most, now));
  // A clock before the epoch counts as 0.
  EXPECT_FALSE(github::refresh_due(60'000, -1));
  EXPECT_TRUE(github::refresh_due(59'999, -1));
  // The latest clock the program can read plus the margin still fits.
  const auto latest = std::numeric_limits<std::int64_t>::max();
  // The cast comes before the addition because the sum no longer fits a signed 64-bit number,
  // though it does fit an unsigned one.
  EXPECT_FALSE(github::refresh_due(static_cast<std::uint64_t>(latest) + 60'000, latest));
  EXPECT_TRUE(github::refresh_due(static_cast<std::uint64_t>(latest) + 59'999, latest));
}

TEST(GithubTokenRules, ExpiryOfAReplySaturates) {
  const std::int64_t now = 1'000;
  // For most / 1000 the product is 18446744073709551000, which still fits with 615 to spare;
  // adding the clock's 1'000 passes the limit, so the result stays at the maximum.
  const struct {
    json reply;
    std::uint64_t expiry;
  } cases[] = {
      {{{"expires_in", 28800}}, 1'000 + 28'800'000},
      {{{"expires_in", 0}}, 1'000},
      {json::object(), 0},
      {{{"expires_in", -1}}, 0},
      {{{"expires_in", 1.5}}, 0},
      {{{"expires_in", 10.0}}, 0},
      {{{"expires_in", "3600"}}, 0},
      {{{"expires_in", nullptr}}, 0},
      // Seconds whose milliseconds do not fit, and a sum that does not.
      {{{"expires_in", most}}, most},
      {{{"expires_in", most / 1000}}, most},
      {json::array(), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.dump());
    EXPECT_EQ(github::expiry_of(c.reply, now), c.expiry);
  }
  // The negative clock counts as 0, giving 1'000 and not 995.
  EXPECT_EQ(github::expiry_of({{"expires_in", 1}}, -5), 1'000u);
}
