// The device flow's decisions as functions of the state and the clock.

#include "github/device.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

using nlohmann::json;
namespace github = quorvane_lib::github;
using Step = github::PollStep;

namespace {

// Checks the device flow's timing and ending rules without a network or real waiting. Each test
// builds a flow with device_state from a made-up reply, then hands poll_step and after_refusal a
// clock value of its choice. Both work on the slot in place: a poll that sends moves nextPoll
// forward, a refusal may raise interval, and an ended flow leaves the slot empty. The calls in a
// test therefore depend on their order. The reply counts interval and expires_in in seconds, while
// the clock, started and nextPoll are in milliseconds.
constexpr std::int64_t t0 = 1'800'000'000'000;
// As a number of seconds this cannot be turned into milliseconds in 64 bits, so it shows whether
// the conversion saturates.
constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();

// A key in extra replaces the one of the same name, so a test can change device_code as well as
// add members. Without extra there is neither interval nor expires_in.
json reply(json extra = json::object()) {
  json r = {
      {"device_code", "dc-1"}, {"user_code", "ABCD-EFGH"}, {"verification_uri", "https://github.com/login/device"}};
  r.update(extra);
  return r;
}

// An argument replaces the whole default object: flow({{"interval", "5"}}) has no expires_in at
// all.
std::optional<json> flow(json extra = {{"interval", 5}, {"expires_in", 900}}, bool session_only = false) {
  return github::device_state(reply(std::move(extra)), session_only, t0);
}

}  // namespace

TEST(GithubDeviceRules, TheStartAddsItsKeysAndAnswersOnlyTheCode) {
  const auto state = *flow({{"interval", 7}, {"expires_in", 600}, {"extra", 1}}, true);
  EXPECT_EQ(state["started"], t0);
  EXPECT_EQ(state["sessionOnly"], true);
  EXPECT_EQ(state["nextPoll"], t0 + 7'000);
  EXPECT_EQ(state["extra"], 1);
  // The dump lists keys in sorted order. It must hold neither device_code nor the added started,
  // sessionOnly and nextPoll.
  EXPECT_EQ(
      github::device_code_answer(state).dump(),
      R"({"expires_in":600,"interval":7,"user_code":"ABCD-EFGH","verification_uri":"https://github.com/login/device"})");
  // Missing numbers are answered as null, not as the defaults the polling itself uses.
  EXPECT_EQ(
      github::device_code_answer(reply()).dump(),
      R"({"expires_in":null,"interval":null,"user_code":"ABCD-EFGH","verification_uri":"https://github.com/login/device"})");
  // Before the epoch the clock reads 0.
  EXPECT_EQ(github::device_state(reply(), false, -5)["started"], 0);
}

TEST(GithubDeviceRules, NoRequestBeforeTheInterval) {
  auto slot = flow();
  EXPECT_EQ(github::poll_step(slot, t0).kind, Step::too_early);
  EXPECT_EQ(github::poll_step(slot, t0 + 4'999).kind, Step::too_early);
  // The bound is inclusive, and the two early polls before it have not pushed it back.
  const auto step = github::poll_step(slot, t0 + 5'000);
  ASSERT_EQ(step.kind, Step::send);
  EXPECT_EQ(step.flow["device_code"], "dc-1");
  // Moved forward before the request: a poll in the meantime sends nothing.
  EXPECT_EQ((*slot)["nextPoll"], t0 + 10'000);
  EXPECT_EQ(github::poll_step(slot, t0 + 9'999).kind, Step::too_early);
  EXPECT_EQ(github::poll_step(slot, t0 + 10'000).kind, Step::send);
}

TEST(GithubDeviceRules, SlowDownAddsFiveSecondsEachTime) {
  auto slot = flow();
  ASSERT_EQ(github::poll_step(slot, t0 + 5'000).kind, Step::send);
  // The new wait counts from the refusal, not from the request: 5,100 + 10,000 gives 15,100, in
  // place of the 10,000 set by the send.
  github::after_refusal(slot, "slow_down", t0 + 5'100);
  EXPECT_EQ((*slot)["interval"], 10);
  EXPECT_EQ(github::poll_step(slot, t0 + 15'099).kind, Step::too_early);
  ASSERT_EQ(github::poll_step(slot, t0 + 15'100).kind, Step::send);
  github::after_refusal(slot, "slow_down", t0 + 15'200);
  EXPECT_EQ((*slot)["interval"], 15);
  EXPECT_EQ(github::poll_step(slot, t0 + 30'199).kind, Step::too_early);
  EXPECT_EQ(github::poll_step(slot, t0 + 30'200).kind, Step::send);

  // Without a usable interval, slowing down makes it 10.
  auto odd = flow({{"interval", "5"}});
  // The text "5" is not taken as a number, so the default 5 seconds plus 5 gives 10.
  github::after_refusal(odd, "slow_down", t0);
  EXPECT_EQ((*odd)["interval"], 10);
  EXPECT_EQ((*odd)["nextPoll"], t0 + 10'000);
}

TEST(GithubDeviceRules, DefaultsWithoutIntervalOrLifetime) {
  auto slot = flow(json::object());
  EXPECT_EQ((*slot)["nextPoll"], t0 + 5'000);
  EXPECT_EQ(github::poll_step(slot, t0 + 5'000).kind, Step::send);
  EXPECT_EQ((*slot)["nextPoll"], t0 + 10'000);
  // The default lifetime is 900 seconds and its last millisecond still counts; one later, the poll
  // reports the expiry and empties the slot.
  EXPECT_EQ(github::poll_step(slot, t0 + 900'000).kind, Step::send);
  EXPECT_TRUE(slot);
  EXPECT_EQ(github::poll_step(slot, t0 + 900'001).kind, Step::expired);
  EXPECT_FALSE(slot);
  // Expiry is reported once; after that the empty slot looks like a flow that never began.
  EXPECT_EQ(github::poll_step(slot, t0 + 900'002).kind, Step::not_started);

  auto own = flow({{"expires_in", 60}, {"interval", -3}});
  EXPECT_EQ((*own)["nextPoll"], t0 + 5'000);
  EXPECT_EQ(github::poll_step(own, t0 + 60'001).kind, Step::expired);
}

TEST(GithubDeviceRules, EveryWaitIsBoundedAndTheLifetimeStillEndsTheFlow) {
  // GitHub's interval as asked, up to the longest wait; slowing down raises
  // the interval kept but not the wait past it.
  struct Case {
    json interval;
    std::int64_t first_poll;  // after the start
    std::int64_t after_slow_down;
  };
  // 55 + 5 is exactly the longest wait of 60 seconds, while 60 + 5 would pass it and is held at
  // 60.
  const Case cases[] = {
      {55, 55'000, 60'000},   {60, 60'000, 60'000},
      {61, 60'000, 60'000},   {std::uint64_t{1'000'000'000'000}, 60'000, 60'000},
      {most, 60'000, 60'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interval.dump());
    auto slot = flow({{"interval", c.interval}, {"expires_in", 900}});
    EXPECT_EQ((*slot)["nextPoll"], t0 + c.first_poll);
    EXPECT_EQ(github::poll_step(slot, t0 + c.first_poll - 1).kind, Step::too_early);
    ASSERT_EQ(github::poll_step(slot, t0 + c.first_poll).kind, Step::send);
    // The refusal comes at the moment of the poll, so for 61 the next one is due at 60,000 +
    // 60,000.
    github::after_refusal(slot, "slow_down", t0 + c.first_poll);
    EXPECT_EQ((*slot)["nextPoll"], t0 + c.first_poll + c.after_slow_down);
  }

  // A lifetime too large for milliseconds never wraps round to an expired
  // code; the interval kept saturates too.
  auto slot = flow({{"expires_in", most}, {"interval", most}});
  // Adding 5 to the largest value would wrap round to 4.
  github::after_refusal(slot, "slow_down", t0);
  EXPECT_EQ((*slot)["interval"], most);
  EXPECT_EQ(github::poll_step(slot, std::numeric_limits<std::int64_t>::max()).kind, Step::send);
  // This is the smallest number of seconds whose milliseconds overflow: wrapped, it would leave a
  // lifetime of 384 ms.
  auto late = flow({{"expires_in", most / 1000 + 1}});
  EXPECT_EQ(github::poll_step(late, std::numeric_limits<std::int64_t>::max()).kind, Step::send);

  // However long the interval, the code's lifetime ends the flow.
  auto short_lived = flow({{"expires_in", 90}, {"interval", most}});
  ASSERT_EQ(github::poll_step(short_lived, t0 + 60'000).kind, Step::send);
  // The next poll is due only at 120,000, so expiry has to be tested before the interval.
  EXPECT_EQ(github::poll_step(short_lived, t0 + 90'001).kind, Step::expired);
}

TEST(GithubDeviceRules, RefusalsAndTheClockBeforeTheEpoch) {
  for (const char* code : {"access_denied", "expired_token"}) {
    auto slot = flow();
    github::after_refusal(slot, code, t0);
    EXPECT_FALSE(slot) << code;
  }
  // Codes that neither end nor slow the flow, unknown ones included, must leave the whole state as
  // it was, nextPoll too.
  for (const char* code : {"authorization_pending", "unknown_error", "incorrect_client_credentials"}) {
    auto slot = flow();
    const json before = *slot;
    github::after_refusal(slot, code, t0);
    EXPECT_EQ(*slot, before) << code;
  }
  // A clock before the epoch skips the expiry test.
  std::optional<json> slot = github::device_state(reply({{"expires_in", 1}}), false, 0);
  (*slot)["nextPoll"] = 0;
  EXPECT_EQ(github::poll_step(slot, 0).kind, Step::send);
}

TEST(GithubDeviceRules, AFlowIsKnownByItsCodeAndStart) {
  auto slot = flow();
  const json copy = *slot;
  EXPECT_TRUE(github::same_flow(slot, copy));
  (*slot)["nextPoll"] = 1;  // polling does not make it another flow
  EXPECT_TRUE(github::same_flow(slot, copy));
  // The same device code with a start one millisecond later is already another flow.
  std::optional<json> replaced = github::device_state(reply(), false, t0 + 1);
  EXPECT_FALSE(github::same_flow(replaced, copy));
  std::optional<json> other = github::device_state(reply({{"device_code", "dc-2"}}), false, t0);
  EXPECT_FALSE(github::same_flow(other, copy));
  EXPECT_FALSE(github::same_flow(std::nullopt, copy));
}
