/*
 * Reads, writes and deletes secrets across an in-memory session map and the system keyring. The
 * map's methods each lock on their own and the handle's operations combine them with a keyring
 * call, so such an operation as a whole is not atomic against other threads. A handle points back
 * to the store it was made with, which must outlive it. Coroutines read through a wrapper that
 * moves the blocking call to a thread pool.
 */
#include "credentials/secret.hpp"

#include <array>
#include <exception>
#include <utility>

#include "base/runtime.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"

namespace quorvane_lib::credentials {

SecretStore::SecretStore(platform::keyring::Backend keyring) : keyring_(std::move(keyring)) {}

std::optional<base::SecretString> SecretStore::session_copy(const std::string& account) const {
  const std::lock_guard hold(mutex_);
  const auto it = session_.find(account);
  if (it == session_.end()) return std::nullopt;
  // Cloned under the lock, so the map keeps its own secret and a concurrent replace or drop cannot
  // disturb the copying.
  return it->second.clone();
}

bool SecretStore::has_session_copy(const std::string& account) const {
  const std::lock_guard hold(mutex_);
  return session_.contains(account);
}

std::vector<bool> SecretStore::has_session_copies(std::initializer_list<std::string_view> accounts) const {
  std::vector<bool> present;
  present.reserve(accounts.size());
  // Built before the lock is taken, so the string allocations do not lengthen the hold. Answers
  // come back in argument order, which credential_storage relies on for its indices.
  std::vector<std::string> keys(accounts.begin(), accounts.end());
  const std::lock_guard hold(mutex_);
  for (const auto& key : keys) present.push_back(session_.contains(key));
  return present;
}

void SecretStore::put_session_copy(const std::string& account, base::SecretString value) {
  const std::lock_guard hold(mutex_);
  session_[account] = std::move(value);
}

bool SecretStore::drop_session_copy(const std::string& account) {
  const std::lock_guard hold(mutex_);
  return session_.erase(account) > 0;
}

std::expected<base::SecretString, KeyringError> Secret::get_password() const {
  if (auto copy = store->session_copy(account)) return std::move(*copy);
  QV_TRY(bytes, store->keyring().read(entry));
  // Only keyring bytes are checked; a session copy has already been returned above as it was
  // stored.
  if (!base::utf8::valid(bytes->view()))
    return std::unexpected(KeyringError{platform::keyring::ErrorKind::not_utf8, {}, true});
  return std::move(*bytes);
}

std::expected<void, KeyringError> Secret::set_password(std::string_view value) const {
  auto written = store->keyring().write(entry, value);
  if (!written) return written;
  // Comes after the write has succeeded: dropped earlier, a failed write would lose a usable
  // session secret; left in place, the copy would keep hiding the new keyring value from
  // get_password.
  store->drop_session_copy(account);
  return {};
}

void Secret::set_session_password(std::string_view value) const {
  store->put_session_copy(account, base::SecretString(value));
}

std::expected<void, KeyringError> Secret::delete_credential() const {
  // Remembered because it decides how the keyring's error is read: on no_entry, a dropped copy
  // turns the result into success, while without one the caller gets no_entry back.
  const bool had_copy = store->drop_session_copy(account);
  auto removed = store->keyring().remove(entry);
  if (removed || !had_copy) return removed;
  // The session copy was the secret the user meant. A keyring that holds no
  // such item, or a session without any Secret Service, leaves nothing
  // behind; an item that is there but stayed (locked, refused), or a call
  // that timed out, could survive behind a success, so that is still
  // reported.
  if (is_no_entry(removed.error()) || is_no_service(removed.error())) return {};
  return removed;
}

std::expected<void, KeyringError> Secret::delete_all_credentials() const {
  store->drop_session_copy(account);
  return store->keyring().remove(entry);
}

std::expected<Secret, std::string> secret(SecretStore& store, std::string_view account) {
  static constexpr std::array<std::string_view, 4> accounts = {"openrouter", "nvidia", "github", "github-refresh"};
  for (const auto known : accounts) {
    if (account == known) {
      return Secret{std::string(account), platform::keyring::Entry{std::string(keyring_service), std::string(account)},
                    &store};
    }
  }
  return std::unexpected(std::string(unknown_account_text));
}

bool session_only(const SecretStore& store, std::string_view account) {
  return store.has_session_copy(std::string(account));
}

std::string storage_error(const KeyringError&) {
  // Every failed save gets the same advice here: the Secret Service has no
  // notion of the program's own signature, so no failure of it can be an
  // identity problem the user could fix by moving the program.
  return "The operating system could not save this key in its keyring. Unlock your keyring and retry, or choose "
         "\u2018This session only\u2019 and reconnect.";
}

nlohmann::json credential_storage(const SecretStore& store) {
  // The order fixes the indices used below, so present[1] is "nvidia". A session copy of
  // "github-refresh" alone does not show in the answer.
  const auto present = store.has_session_copies({"github", "nvidia", "openrouter"});
  auto where = [](bool session) { return session ? "session" : "keychain"; };
  nlohmann::json out = nlohmann::json::object();
  out["github"] = where(present[0]);
  out["nvidia"] = where(present[1]);
  out["openrouter"] = where(present[2]);
  return out;
}

asio::awaitable<std::expected<std::optional<base::SecretString>, std::string>> read_secret(SecretStore& store,
                                                                                           asio::thread_pool& blocking,
                                                                                           std::string account) {
  using Answer = std::expected<std::optional<base::SecretString>, std::string>;
  QV_CO_TRY(handle, secret(store, account));
  // The lambda borrows handle from this coroutine's frame, which therefore has to stay alive until
  // the pool has finished the read.
  co_return co_await base::on_blocking(blocking, [&]() -> Answer {
    auto value = handle->get_password();
    if (value) return std::optional<base::SecretString>(std::move(*value));
    // Nothing stored is a success holding an empty optional, so callers must tell it apart from
    // both a value and an error.
    if (is_no_entry(value.error())) return std::optional<base::SecretString>();
    return std::unexpected(error_text(value.error()));
  });
}

}  // namespace quorvane_lib::credentials
