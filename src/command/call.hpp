#pragma once
// One command invocation as its body sees it: the context and the decoders
// of its arguments. Decoders follow the command table's types; every failure
// is the dispatcher's "invalid args" text, naming the key and the command.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/secret_string.hpp"
#include "base/try.hpp"
#include "command/command.hpp"
#include "command/outbox.hpp"

namespace quorvane_lib::command {

// "id: text", "cols: u16", "part: u32?": an argument as the table writes it.
std::string describe_arg(const Arg& arg);

class Call {
 public:
  // `declared`: the argument decoders of the command's registration; a body
  // may decode only these (anything else is a programmer error and throws).
  Call(Context& context, Invocation invocation, std::vector<Arg> declared = {})
      : context(context), invocation_(std::move(invocation)), declared_(std::move(declared)) {}

  Context& context;
  const std::string& name() const noexcept { return invocation_.name; }
  std::uint64_t id() const noexcept { return invocation_.id; }
  const std::string& generation() const noexcept { return invocation_.generation; }
  const nlohmann::json& args() const noexcept { return invocation_.args; }

  std::expected<std::shared_ptr<state::Native>, std::string> state() const;

  // What the dispatcher runs before the body: secrets out of the arguments
  // first, then the shared state when `state_first`, then every declared
  // argument in order; the first failure is the call's answer.
  std::expected<void, std::string> decode_declared(bool state_first);

  std::expected<std::string, std::string> text(std::string_view key) const;
  std::expected<std::optional<std::string>, std::string> optional_text(std::string_view key) const;
  // A required text that is a secret: copied straight into a wiped buffer,
  // and the argument's own copy wiped, so no stray copy outlives the call.
  std::expected<base::SecretString, std::string> take_secret_text(std::string_view key);
  std::expected<bool, std::string> boolean(std::string_view key) const;
  std::expected<std::optional<bool>, std::string> optional_boolean(std::string_view key) const;
  std::expected<std::uint16_t, std::string> u16(std::string_view key) const;
  std::expected<std::uint32_t, std::string> u32(std::string_view key) const;
  std::expected<std::optional<std::uint32_t>, std::string> optional_u32(std::string_view key) const;
  // Any JSON value, null included; the key must be present.
  std::expected<nlohmann::json, std::string> any(std::string_view key) const;
  // A per-call channel reference created by the page.
  std::expected<std::shared_ptr<Channel>, std::string> channel(std::string_view key) const;

  // A required argument read by `reader`, a function of the JSON value that
  // answers the value or the reader's description of the mismatch.
  template <class Reader>
  auto decode(std::string_view key, Reader reader) const
      -> std::expected<typename std::invoke_result_t<Reader, const nlohmann::json&>::value_type, std::string> {
    expect_declared(key, ArgKind::value, false);
    QV_TRY(value, required(key));
    auto read = reader(**value);
    if (!read) return std::unexpected(invalid(key, read.error()));
    return std::move(*read);
  }

  // "invalid args `<key>` for command `<name>`: <detail>".
  std::string invalid(std::string_view key, std::string_view detail) const;

 private:
  void expect_declared(std::string_view key, ArgKind kind, bool optional, bool secret = false) const;
  std::expected<void, std::string> check(const Arg& arg) const;
  std::string type_error(std::string_view key, const nlohmann::json& value, std::string_view expected) const;
  std::expected<std::uint64_t, std::string> channel_id(std::string_view key, const nlohmann::json& value) const;
  std::expected<const nlohmann::json*, std::string> required(std::string_view key) const;
  std::expected<const nlohmann::json*, std::string> optional(std::string_view key) const;
  std::expected<std::uint64_t, std::string> unsigned_in(std::string_view key, const nlohmann::json& v,
                                                        std::uint64_t max, std::string_view type) const;
  Invocation invocation_;
  std::vector<Arg> declared_;
  bool decoded_ = false;  // every declared argument passed `decode_declared`
  // Secrets taken out by `decode_declared`, or the reason they could not be.
  std::vector<std::pair<std::string_view, std::expected<base::SecretString, std::string>>> taken_;
};

}  // namespace quorvane_lib::command
