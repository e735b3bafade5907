/*
 * Saves, deletes and reports on service keys in a secret store, and offers those actions as
 * commands. Work is layered: a command body finds the store and reads its arguments, a coroutine
 * moves the slow part to the blocking pool, and a plain synchronous function does the work there.
 * Failures travel back through these layers as error text, while a successful set or delete
 * answers JSON null. The coroutines hold the store and the pool by reference, so both must outlive
 * a call that is suspended.
 */
#include "credentials/commands.hpp"

#include <exception>
#include <utility>

#include "base/runtime.hpp"
#include "base/utf8.hpp"
#include "command/call.hpp"

namespace quorvane_lib::credentials {
namespace {

// Works on decoded code points, not bytes. The range in the default branch ends at U+200A, so a
// zero width space (U+200B) is not stripped and stays part of a key.
bool white_space(char32_t c) noexcept {
  switch (c) {
    case 0x0009:
    case 0x000A:
    case 0x000B:
    case 0x000C:
    case 0x000D:
    case 0x0020:
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

// Gives the byte length of the space character in front, or 0 when the text starts with another
// character or does not decode there. The 0 is what ends the trimming loop.
std::size_t leading_space(std::string_view s) noexcept {
  const auto first = base::utf8::decode_at(s, 0);
  return first && white_space(first->code_point) ? first->length : 0;
}

std::size_t trailing_space(std::string_view s) noexcept {
  const auto last = base::utf8::decode_last(s);
  return last && white_space(last->code_point) ? last->length : 0;
}

}  // namespace

bool settable_provider(std::string_view provider) noexcept { return provider == "nvidia" || provider == "openrouter"; }

// Each pass removes one whole character, so a multi-byte space is never cut in half: a no-break
// space (C2 A0) before a key takes 2 bytes off the front, a newline after it 1 off the end. The
// result is a view into the caller's buffer, which keeps a secret from being copied but must not
// outlive that buffer.
std::string_view trim_unicode_space(std::string_view text) noexcept {
  while (const std::size_t n = leading_space(text)) text.remove_prefix(n);
  while (const std::size_t n = trailing_space(text)) text.remove_suffix(n);
  return text;
}

std::expected<void, std::string> save_credential(SecretStore& store, std::string_view provider, base::SecretString key,
                                                 bool session_only) {
  // The provider is checked first, so an unsupported provider with a key that is also too short
  // gets the provider's error.
  if (!settable_provider(provider)) return std::unexpected(std::string(unsupported_provider_text));
  const std::string_view trimmed = trim_unicode_space(key.view());
  // Both limits count bytes after trimming: 11 characters of ASCII between spaces fail, however
  // many spaces surround them.
  if (trimmed.size() < 12) return std::unexpected(std::string(invalid_key_text));
  if (trimmed.size() > max_key_bytes) return std::unexpected(std::string(key_too_long_text));
  QV_TRY(handle, secret(store, provider));
  // A session key returns here, before the keyring write below is reached.
  if (session_only) {
    handle->set_session_password(trimmed);
    return {};
  }
  if (auto written = handle->set_password(trimmed); !written) return std::unexpected(storage_error(written.error()));
  return {};
}

// Does not check the provider itself; `credential_delete` does so before calling. Deleting twice
// succeeds both times, since a missing entry counts as done.
std::expected<void, std::string> delete_provider_key(SecretStore& store, std::string_view provider) {
  QV_TRY(handle, secret(store, provider));
  auto removed = handle->delete_credential();
  if (!removed && !is_no_entry(removed.error())) return std::unexpected(error_text(removed.error()));
  return {};
}

// A store that gives no handle and a password that can't be read both come out as false, so the
// answer can't tell a missing key from a failed read. GitHub is reported here although
// `settable_provider` refuses it.
nlohmann::json read_status(SecretStore& store) {
  auto readable = [&](std::string_view account) {
    auto handle = secret(store, account);
    if (!handle) return false;
    return handle->get_password().has_value();  // the value is wiped right here
  };
  const bool openrouter = readable("openrouter");
  const bool nvidia = readable("nvidia");
  const bool github = readable("github");
  nlohmann::json out = nlohmann::json::object();
  out["github"] = github;
  out["nvidia"] = nvidia;
  out["openrouter"] = openrouter;
  return out;
}

asio::awaitable<std::expected<nlohmann::json, std::string>> credential_set(SecretStore& store,
                                                                           asio::thread_pool& blocking,
                                                                           std::string provider, base::SecretString key,
                                                                           std::optional<bool> session_only) {
  // The lambda captures by reference only: g++ 12 may destroy a temporary
  // of a co_await expression twice, which must never be an owning capture.
  QV_CO_TRY(saved, co_await base::on_blocking(blocking, [&] {
              // The references stay valid across the suspension because the parameters live in the
              // coroutine's frame. An absent `session_only` becomes false, so the key goes to the
              // keyring.
              return save_credential(store, provider, std::move(key), session_only.value_or(false));
            }));
  co_return nlohmann::json(nullptr);
}

asio::awaitable<std::expected<nlohmann::json, std::string>> credential_delete(SecretStore& store,
                                                                              asio::thread_pool& blocking,
                                                                              std::string provider) {
  // Refused before the pool is involved, whereas `credential_set` leaves the same check to
  // `save_credential` on the worker.
  if (!settable_provider(provider)) co_return std::unexpected(std::string(unsupported_provider_text));
  QV_CO_TRY(removed, co_await base::on_blocking(blocking, [&] { return delete_provider_key(store, provider); }));
  co_return nlohmann::json(nullptr);
}

asio::awaitable<std::expected<nlohmann::json, std::string>> credential_status(SecretStore& store,
                                                                              asio::thread_pool& blocking) {
  co_return co_await base::on_blocking(blocking, [&] { return read_status(store); });
}

// ---- the commands as the dispatcher calls them

namespace {

using command::Call;
using command::Result;

// Yields a pointer inside an expected, which is why callers write `**store`: once for the
// expected, once for the pointer.
std::expected<SecretStore*, std::string> store_of(const Call& call) {
  if (!call.context.secrets) {
    return std::unexpected("state not managed for command `" + call.name() + "`: no secret store is registered");
  }
  return call.context.secrets;
}

Result storage_command(Call& call) {
  QV_TRY(store, store_of(call));
  return credential_storage(**store);
}

// The shared pointer is taken by value so that the call, and the context read from it, stay alive
// while the coroutine is suspended.
asio::awaitable<Result> status_command(std::shared_ptr<Call> call) {
  QV_CO_TRY(store, store_of(*call));
  co_return co_await credential_status(**store, call->context.runtime.blocking());
}

asio::awaitable<Result> delete_command(std::shared_ptr<Call> call) {
  QV_CO_TRY(store, store_of(*call));
  QV_CO_TRY(provider, call->text("provider"));
  co_return co_await credential_delete(**store, call->context.runtime.blocking(), std::move(*provider));
}

asio::awaitable<Result> set_command(std::shared_ptr<Call> call) {
  // The key leaves the arguments first, whatever else is wrong with the call,
  // so that no path frees its text unwiped; failures still answer in the
  // arguments' order.
  auto taken = call->take_secret_text("key");
  QV_CO_TRY(store, store_of(*call));
  QV_CO_TRY(provider, call->text("provider"));
  // The outcome of taking the key is looked at only here: if both provider and key are missing,
  // the provider's error is the one answered.
  QV_CO_TRY(key, std::move(taken));
  QV_CO_TRY(session_only, call->optional_boolean("sessionOnly"));
  co_return co_await credential_set(**store, call->context.runtime.blocking(), std::move(*provider), std::move(*key),
                                    *session_only);
}

}  // namespace

// The argument names declared here must match the strings the command bodies read, such as
// "sessionOnly" in `set_command`.
std::vector<command::Command> commands() {
  using namespace command;
  return {
      sync("credential_storage", storage_command),
      async("credential_status", status_command),
      async("credential_delete", delete_command, {arg::text("provider")}),
      async("credential_set", set_command,
            {arg::text("provider"), arg::secret_text("key"), arg::optional_boolean("sessionOnly")}),
  };
}

}  // namespace quorvane_lib::credentials
