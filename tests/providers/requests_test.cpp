// Admission to the registry of cancellable work and cancellation by id.

#include <gtest/gtest.h>

#include "providers/requests.hpp"
#include "support/native_state.hpp"
#include "support/temp_dir.hpp"

namespace providers = quorvane_lib::providers;
using quorvane_lib::base::CancelToken;

namespace {

// Gives each test its own state in a temporary directory. The directory is declared first because
// the state is created inside it, and so it is also removed last.
class Registry : public ::testing::Test {
 protected:
  std::expected<quorvane_lib::base::Cancel, std::string> admit(const std::string& id) {
    return providers::register_request(*native, id);
  }
  quorvane_test::TempDir dir;
  std::shared_ptr<quorvane_lib::state::Native> native = quorvane_test::fresh_native(dir / "data");
};

TEST_F(Registry, EightAtOnceCountingRunningCommands) {
  // These go straight into the map, as running commands would, and take three of the eight places.
  // The temporary from lock() ends with the statement, before admit() needs the registry.
  for (int i = 0; i < 3; ++i) (*native->in_flight.lock())->emplace("command-" + std::to_string(i), CancelToken::make());
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(admit("chat-" + std::to_string(i))) << i;
  EXPECT_EQ(admit("chat-5").error(), providers::busy_text);
  // Releasing a command makes room for a chat, so both kinds share one limit.
  ASSERT_TRUE(providers::release_request(*native, "command-0"));
  EXPECT_TRUE(admit("chat-5"));
  EXPECT_EQ(admit("chat-6").error(), providers::busy_text);
  // Still eight: the refused ids left nothing behind.
  EXPECT_EQ((*native->in_flight.lock())->size(), 8u);
}

TEST_F(Registry, IdsAreUniqueAcrossRequestsAndClones) {
  auto token = admit("same");
  ASSERT_TRUE(token);
  EXPECT_EQ(admit("same").error(), providers::busy_text);
  (*native->clones.lock())->emplace("cloning", CancelToken::make());
  EXPECT_EQ(admit("cloning").error(), providers::busy_text);
  // A refusal because of a clone must not leave an entry among the requests.
  EXPECT_FALSE((*native->in_flight.lock())->contains("cloning"));
  ASSERT_TRUE(providers::release_request(*native, "same"));
  EXPECT_TRUE(admit("same"));
  // Ids are taken as they come: no length or form is imposed.
  EXPECT_TRUE(admit(""));
  EXPECT_TRUE(admit(std::string(10'000, 'x')));
}

TEST_F(Registry, CancelReachesTheRequestAndTheCloneAndKeepsTheEntries) {
  auto request = admit("r1");
  ASSERT_TRUE(request);
  auto clone = CancelToken::make();
  (*native->clones.lock())->emplace("c1", clone);
  EXPECT_TRUE(providers::request_cancel(*native, "r1"));
  // The caller's token sees the cancellation made by id, so it shares its state with the
  // registered one.
  EXPECT_TRUE((*request)->cancelled());
  EXPECT_FALSE(clone->cancelled());
  EXPECT_TRUE(providers::request_cancel(*native, "c1"));
  EXPECT_TRUE(clone->cancelled());
  // Cancelling twice, or cancelling an unknown id, also returns true, so the result does not tell
  // whether anything was stopped.
  EXPECT_TRUE(providers::request_cancel(*native, "r1"));
  EXPECT_TRUE(providers::request_cancel(*native, "never-registered"));
  // Cancelling only signals. The entry keeps its id and its place until it is released.
  EXPECT_TRUE((*native->in_flight.lock())->contains("r1"));
  EXPECT_TRUE((*native->clones.lock())->contains("c1"));
}

}  // namespace
