/*
 * Runs a random value through the same save, read and delete operations as the real accounts, in a
 * store local to the run, and judges the read and the deletion only after both were tried.
 */
#include "credentials/self_test.hpp"

#include <openssl/crypto.h>

#include <array>
#include <stdexcept>
#include <utility>

#include "base/random.hpp"
#include "credentials/secret.hpp"

namespace quorvane_lib::credentials {
namespace {

base::SecretString random_secret_value() {
  std::array<char, 36> text{};
  base::write_random_uuid(text);
  // The copy must be made before the wipe below, which keeps the plain text from lingering on the
  // stack.
  base::SecretString value(std::string_view(text.data(), text.size()));
  OPENSSL_cleanse(text.data(), text.size());
  return value;
}

}  // namespace

std::expected<void, std::string> self_test(bool session, platform::keyring::Backend keyring) {
  SecretStore store(std::move(keyring));
  const std::string account = "diagnostic-" + base::random_uuid();
  // Built directly: the four product accounts are the only ones `secret`
  // hands out, and this item must never be one of them.
  const Secret diagnostic{account, platform::keyring::Entry{std::string(diagnostics_service), account}, &store};
  const base::SecretString value = random_secret_value();

  if (session) {
    diagnostic.set_session_password(value.view());
  } else if (auto written = diagnostic.set_password(value.view()); !written) {
    return std::unexpected(storage_error(written.error()));
  }
  const auto read = diagnostic.get_password();
  // Runs even after a failed read, so that a written item is not left behind untried. In session
  // mode the keyring is asked too, and no_entry counts as success because a session copy was
  // dropped.
  const auto removed = diagnostic.delete_credential();
  if (!read) return std::unexpected(error_text(read.error()));
  if (!removed) return std::unexpected(error_text(removed.error()));
  if (!(*read == value)) return std::unexpected(std::string(round_trip_mismatch_text));
  return {};
}

}  // namespace quorvane_lib::credentials
