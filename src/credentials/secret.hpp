#pragma once
// Every secret of the program (the model services' API keys and the GitHub
// tokens) lives either in the system keyring or, for this run only, in the
// store's in-memory session map, which is never written anywhere. A `Secret`
// is the handle of one account; reads answer the session copy first.

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include <expected>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/secret_string.hpp"
#include "platform/keyring.hpp"

namespace quorvane_lib::credentials {

using KeyringError = platform::keyring::Error;

inline constexpr std::string_view keyring_service = "org.quorvane.desktop";
inline constexpr std::string_view unknown_account_text = "Unknown credential account";

// The session map and the keyring it shadows. One per process, made at
// start-up with the production keyring (tests pass an in-memory one). The
// session lock is a plain mutex: a holder that fails leaves the map as it was
// and the next user goes on with it. It is held for one map operation at a
// time and never across a keyring call.
class SecretStore {
 public:
  explicit SecretStore(platform::keyring::Backend keyring);
  SecretStore(const SecretStore&) = delete;
  SecretStore& operator=(const SecretStore&) = delete;

  const platform::keyring::Backend& keyring() const noexcept { return keyring_; }

  // A fresh copy of the account's session secret, or none.
  std::optional<base::SecretString> session_copy(const std::string& account) const;
  bool has_session_copy(const std::string& account) const;
  // For each account, whether it has a session copy, under one hold of the lock.
  std::vector<bool> has_session_copies(std::initializer_list<std::string_view> accounts) const;
  // Replaces (and wipes) any previous copy.
  void put_session_copy(const std::string& account, base::SecretString value);
  // Removes and wipes the copy; answers whether there was one.
  bool drop_session_copy(const std::string& account);

 private:
  platform::keyring::Backend keyring_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, base::SecretString> session_;
};

// One account's handle. Making it records the two names only; every
// operation reaches the keyring afresh. Keyring calls block (D-Bus, possibly
// an unlock prompt).
struct Secret {
  std::string account;
  platform::keyring::Entry entry;
  SecretStore* store = nullptr;

  // The session copy if there is one (the keyring is then not consulted),
  // else the keyring item's text; no_entry when there is none, not_utf8 when
  // its data is not UTF-8.
  std::expected<base::SecretString, KeyringError> get_password() const;
  // Writes the keyring item; on success the session copy is dropped, on
  // failure it stays.
  std::expected<void, KeyringError> set_password(std::string_view value) const;
  // Keeps the value for this run only; the keyring item stays as it was,
  // shadowed until the process ends.
  void set_session_password(std::string_view value) const;
  // Drops the session copy and deletes the keyring item. With a session copy
  // removed, a keyring that has no such item, or no Secret Service at all, is
  // no failure; an item that exists but could not be deleted always is, and
  // so is a call that timed out or was cut off (the item may be there).
  std::expected<void, KeyringError> delete_credential() const;
  // Drops the session copy and deletes the keyring item, answering the
  // keyring's result unchanged (no_entry included).
  std::expected<void, KeyringError> delete_all_credentials() const;
};

// The handle of "openrouter", "nvidia", "github" or "github-refresh" under
// the program's keyring service; any other name (letter case and blanks
// count) is "Unknown credential account".
std::expected<Secret, std::string> secret(SecretStore& store, std::string_view account);

// Whether the session map holds a copy for the account (any text).
bool session_only(const SecretStore& store, std::string_view account);

// The display text of a keyring failure, where a command passes it on.
inline std::string error_text(const KeyringError& error) { return platform::keyring::display_text(error); }
inline bool is_no_entry(const KeyringError& error) { return error.kind == platform::keyring::ErrorKind::no_entry; }
// No session bus, or no Secret Service on it (a time-out is not this).
inline bool is_no_service(const KeyringError& error) { return error.kind == platform::keyring::ErrorKind::no_service; }

// The sentence shown when a secret could not be saved in the keyring (key and
// token saves, the self-test's write, the GitHub sign-out's deletions).
std::string storage_error(const KeyringError& error);

// {github, nvidia, openrouter}: "session" where the session map holds a copy,
// "keychain" otherwise (also when nothing is stored). Never touches the
// keyring; never fails.
nlohmann::json credential_storage(const SecretStore& store);

// For other commands' tasks. The secret of one of the four accounts, read on
// the blocking pool: none when nothing is stored for it (no session copy, no
// keyring item), else the value or the failure's display text.
asio::awaitable<std::expected<std::optional<base::SecretString>, std::string>> read_secret(SecretStore& store,
                                                                                           asio::thread_pool& blocking,
                                                                                           std::string account);

}  // namespace quorvane_lib::credentials
