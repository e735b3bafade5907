#include "github/sign_out.hpp"

#include <exception>

#include "base/runtime.hpp"
#include "base/try.hpp"
#include "state/sql.hpp"

namespace quorvane_lib::github {

namespace {

std::expected<void, std::string> run_statement(state::Native& native, std::string_view sql) {
  QV_TRY(guard, native.db.lock());
  QV_TRY(stmt, (**guard).prepare(sql));
  return stmt->run();
}

std::expected<void, std::string> delete_token(credentials::SecretStore& secrets, std::string_view account) {
  QV_TRY(secret, credentials::secret(secrets, account));
  auto removed = secret->delete_all_credentials();
  if (removed || credentials::is_no_entry(removed.error())) return {};
  // No Secret Service at all (no bus, or none on it): the session copy,
  // dropped above, is all this run could hold, so a session-only sign-in
  // still signs out on a machine without a keyring. A keyring that is there
  // but locked, refused or too slow to answer may keep the item: that fails.
  if (credentials::is_no_service(removed.error())) return {};
  return std::unexpected(credentials::storage_error(removed.error()));
}

// Counts a sign-out in `Native::renewal` while it runs, and cancels the
// renewal under way when it starts.
class SigningOut {
 public:
  explicit SigningOut(state::Native& native) : native_(native) {
    base::Cancel running;
    {
      auto slot = native_.renewal.lock();
      if (!slot) return;
      ++(**slot).sign_outs;
      if ((**slot).running) running = *(**slot).running;
      started_ = true;
    }
    // Cancelling runs the transfer's callbacks on this thread: not under the lock.
    if (running) running->cancel();
  }
  SigningOut(const SigningOut&) = delete;
  SigningOut& operator=(const SigningOut&) = delete;
  ~SigningOut() {
    if (!started_) return;
    auto slot = native_.renewal.lock_even_if_poisoned();
    --slot->sign_outs;
  }
  bool started() const { return started_; }

 private:
  state::Native& native_;
  bool started_ = false;
};

}  // namespace

std::expected<void, std::string> clear_push_grants(state::Native& native) {
  return run_statement(native, state::sql::delete_push_grants);
}

std::expected<void, std::string> delete_tokens(credentials::SecretStore& secrets) {
  if (auto done = delete_token(secrets, "github"); !done) return done;
  return delete_token(secrets, "github-refresh");
}

asio::awaitable<std::expected<void, std::string>> sign_out(state::Native& native, credentials::SecretStore& secrets,
                                                           asio::thread_pool& blocking,
                                                           std::function<void()> forget_series) {
  // A renewal in flight would store its tokens after the deletion below.
  // It is cancelled (its answer then stores nothing) rather than waited for,
  // and none starts until this sign-out has ended.
  const SigningOut signing_out(native);
  if (!signing_out.started()) co_return std::unexpected(std::string(base::poisoned_lock_text));

  // An open browser sign-in ends itself once its token is cancelled (and
  // then empties the slot); the slot keeps the token until then. The token
  // runs its callbacks on this thread, and one may take the slot itself: it
  // is cancelled after the lock is let go.
  base::Cancel open_sign_in;
  {
    QV_CO_TRY(slot, native.sign_in.lock());
    if (**slot) open_sign_in = ***slot;
  }
  if (open_sign_in) open_sign_in->cancel();
  {
    QV_CO_TRY(device, native.device.lock());
    (**device).reset();
  }

  // Both sign-ins store under the permit, and only while still open, which
  // they no longer are; one storing right now, or the renewal winding down,
  // finishes before the deletion.
  auto waiting = native.token_refresh.lock();
  QV_CO_TRY(permit, co_await std::move(waiting));
  if (auto done = clear_push_grants(native); !done) co_return done;
  if (forget_series) forget_series();

  auto deleted = co_await base::on_blocking(blocking, [&secrets] { return delete_tokens(secrets); });
  if (!deleted) co_return deleted;

  co_return run_statement(native, state::sql::delete_github_expiry);
}

asio::awaitable<std::expected<nlohmann::json, std::string>> github_sign_out(state::Native& native,
                                                                            credentials::SecretStore& secrets,
                                                                            asio::thread_pool& blocking,
                                                                            std::function<void()> forget_series) {
  QV_CO_TRY_VOID(co_await sign_out(native, secrets, blocking, std::move(forget_series)));
  co_return nlohmann::json(nullptr);
}

}  // namespace quorvane_lib::github
