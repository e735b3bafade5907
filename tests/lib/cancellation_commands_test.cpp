// The cancellation commands and the poisoned locks of the shared state, as
// the page reaches them through the dispatcher.

#include <gtest/gtest.h>

#include <stdexcept>

#include "base/cancel.hpp"
#include "state/native.hpp"
#include "support/dispatch_harness.hpp"
#include "support/temp_dir.hpp"

using quorvane_lib::base::CancelToken;

TEST(Cancellation, RequestCancelAndCancelAll) {
  quorvane_test::TempDir dir;
  auto native = quorvane_lib::state::Native::create(dir / "data");
  ASSERT_TRUE(native);
  auto chat = CancelToken::make(), command = CancelToken::make(), clone = CancelToken::make();
  {
    // The guard lives in its own block because the commands called later lock the same map, and
    // would wait on a guard still held here.
    auto in_flight = (*native)->in_flight.lock();
    (**in_flight)["chat"] = chat;
    (**in_flight)["cmd"] = command;
  }
  {
    auto clones = (*native)->clones.lock();
    (**clones)["clone"] = clone;
  }
  {
    auto pending = (*native)->pending.lock();
    (**pending)["p"] = quorvane_lib::state::Pending{.id = "p", .tool = "write_file"};
  }
  quorvane_test::DispatchHarness h(*native);
  // An id that nobody registered is not an error: the request may simply have ended already.
  EXPECT_TRUE(h.call("request_cancel", {{"id", "unknown"}}));
  // The id is found among the clones as well as the requests in flight, and only the token under
  // that id is cancelled.
  EXPECT_TRUE(h.call("request_cancel", {{"id", "clone"}}));
  EXPECT_TRUE(clone->cancelled());
  EXPECT_FALSE(chat->cancelled());

  // The clone was cancelled above, so this call is judged by the two tokens in flight.
  EXPECT_TRUE(h.call("cancel_all"));
  EXPECT_TRUE(chat->cancelled());
  EXPECT_TRUE(command->cancelled());
  // Owners remove their own entries; cancel_all only empties the prepared operations.
  EXPECT_EQ((*(*native)->in_flight.lock())->size(), 2u);
  EXPECT_EQ((*(*native)->clones.lock())->size(), 1u);
  EXPECT_TRUE((*(*native)->pending.lock())->empty());
}

TEST(PoisonedLock, APoisonedLockFailsItsCommandsWhileOthersKeepWorking) {
  quorvane_test::TempDir dir;
  auto native = quorvane_lib::state::Native::create(dir / "data");
  ASSERT_TRUE(native);
  try {
    // Unwinding destroys the guard while the exception is in flight, and that is what marks the
    // lock as poisoned.
    auto guard = (*native)->in_flight.lock();
    throw std::runtime_error("a task failed while holding the request map");
  } catch (const std::runtime_error&) {
  }
  quorvane_test::DispatchHarness h(*native);
  // Both commands need the poisoned map. cancel_all takes no arguments and ignores the id.
  for (const char* command : {"cancel_all", "request_cancel"}) {
    auto answer = h.call(command, {{"id", "x"}});
    ASSERT_FALSE(answer) << command;
    EXPECT_EQ(answer.error(), "poisoned lock: another task failed inside");
  }
  // The workspace lock and the sign-in slot are untouched.
  EXPECT_TRUE(h.call("workspace_current"));
  // Nobody is signing in at this point, and cancelling an empty slot still succeeds.
  EXPECT_TRUE(h.call("github_oauth_cancel"));
}

TEST(PoisonedLock, TheSignInSlotIsCancelledEvenWhenPoisoned) {
  quorvane_test::TempDir dir;
  auto native = quorvane_lib::state::Native::create(dir / "data");
  ASSERT_TRUE(native);
  auto token = quorvane_lib::base::CancelToken::make();
  {
    // This first guard is released normally, so the token is in place before the second one
    // poisons the slot.
    auto slot = (*native)->sign_in.lock();
    **slot = token;
  }
  try {
    auto slot = (*native)->sign_in.lock();
    throw std::runtime_error("poison");
  } catch (const std::runtime_error&) {
  }
  quorvane_test::DispatchHarness h(*native);
  auto answer = h.call("github_oauth_cancel");
  // Unlike the request map, a poisoned slot gives no error: the command still reaches the token
  // inside, so a sign-in can be stopped.
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->is_null());
  EXPECT_TRUE(token->cancelled());
}
