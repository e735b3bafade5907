/*
 * Turns the JSON arguments of one invocation into typed values, or into error text that names the
 * key and the command. The work has two passes: `decode_declared` moves secrets into `taken_` and
 * checks the declared arguments, then the command's body fetches its values through the typed
 * decoders. Both passes look values up with `required` or `optional` and share `unsigned_in` and
 * `channel_id`, so they accept the same input. A typed decoder first matches itself against
 * `declared_` and throws on a mismatch, while bad input from the page comes back as an error
 * string.
 */
#include "command/call.hpp"

#include "base/json.hpp"
#include "base/secret_string.hpp"

#include <charconv>
#include <stdexcept>

namespace quorvane_lib::command {

namespace {
constexpr std::string_view channel_prefix = "__CHANNEL__:";
}

std::string Call::invalid(std::string_view key, std::string_view detail) const {
  return "invalid args `" + std::string(key) + "` for command `" + name() + "`: " + std::string(detail);
}

namespace {

std::string_view kind_name(ArgKind kind) {
  switch (kind) {
    case ArgKind::text: return "text";
    case ArgKind::boolean: return "bool";
    case ArgKind::u16: return "u16";
    case ArgKind::u32: return "u32";
    case ArgKind::any: return "any";
    case ArgKind::channel: return "channel";
    case ArgKind::value: return "record";
  }
  return "?";
}

}  // namespace

std::string describe_arg(const Arg& arg) {
  return std::string(arg.key) + ": " + std::string(kind_name(arg.kind)) + (arg.optional ? "?" : "");
}

// Key, kind, optional and secret must match together: reading a declared u16 with `u32`, or a
// declared secret with `text`, throws even though the key exists. The record's `check` function is
// not compared.
void Call::expect_declared(std::string_view key, ArgKind kind, bool optional, bool secret) const {
  for (const auto& arg : declared_) {
    if (arg.key == key && arg.kind == kind && arg.optional == optional && arg.secret == secret) return;
  }
  throw std::logic_error("command " + name() + " decodes " + describe_arg(Arg{key, kind, optional, secret}) +
                         ", which its registration does not declare");
}

std::string Call::type_error(std::string_view key, const nlohmann::json& value, std::string_view expected) const {
  return invalid(key, "invalid type: " + base::describe_json(value) + ", expected " + std::string(expected));
}

std::expected<void, std::string> Call::check(const Arg& arg) const {
  QV_TRY(found, arg.optional ? optional(arg.key) : required(arg.key));
  const nlohmann::json* value = *found;
  // Null here means an optional argument that is missing or JSON null. A required JSON null still
  // has a value to point at, so it goes on to the kind's own test: text refuses it, `any` takes
  // it.
  if (!value) return {};
  switch (arg.kind) {
    case ArgKind::text:
      if (!value->is_string()) return std::unexpected(type_error(arg.key, *value, "a string"));
      return {};
    case ArgKind::boolean:
      if (!value->is_boolean()) return std::unexpected(type_error(arg.key, *value, "a boolean"));
      return {};
    case ArgKind::u16: {
      QV_TRY_VOID(unsigned_in(arg.key, *value, 0xFFFF, "u16"));
      return {};
    }
    case ArgKind::u32: {
      QV_TRY_VOID(unsigned_in(arg.key, *value, 0xFFFFFFFFu, "u32"));
      return {};
    }
    case ArgKind::any:
      if (base::value_deeper_than(*value)) return std::unexpected(invalid(arg.key, base::json_too_deep_text));
      return {};
    case ArgKind::channel: {
      QV_TRY_VOID(channel_id(arg.key, *value));
      return {};
    }
    case ArgKind::value:
      // A record registered without a check passes here and is judged only when the body reads it.
      if (arg.check) {
        if (auto read = arg.check(*value); !read) return std::unexpected(invalid(arg.key, read.error()));
      }
      return {};
  }
  return {};
}

std::expected<void, std::string> Call::decode_declared(bool state_first) {
  // Secrets leave the arguments before anything can return early, so a missing state or a bad
  // argument does not leave them behind in the JSON. A failure is stored with its key instead of
  // returned, to keep the order of errors.
  for (const auto& arg : declared_) {
    if (arg.secret) taken_.emplace_back(arg.key, take_secret_text(arg.key));
  }
  if (state_first) QV_TRY_VOID(state());
  for (const auto& arg : declared_) {
    if (!arg.secret) {
      QV_TRY_VOID(check(arg));
      continue;
    }
    // A stored secret failure surfaces at its place in the declared order: with `id` before
    // `token` and both wrong, the answer is about `id`.
    for (const auto& [key, taken] : taken_) {
      if (key == arg.key && !taken) return std::unexpected(taken.error());
    }
  }
  // Set only once the whole list has passed; `any` relies on it to skip a second depth walk.
  decoded_ = true;
  return {};
}

std::expected<std::shared_ptr<state::Native>, std::string> Call::state() const {
  auto native = context.native();
  if (!native) {
    return std::unexpected("state not managed for command `" + name() +
                           "`: the shared native state has not been registered");
  }
  return native;
}

// Gives a pointer into `invocation_.args`, not a copy, so it holds only while the arguments stay
// unchanged. JSON null counts as present. The key is looked for before `at`, which would throw for
// a missing one.
std::expected<const nlohmann::json*, std::string> Call::required(std::string_view key) const {
  const std::string k(key);
  if (invocation_.bytes_payload) {
    return std::unexpected(invalid(
        key, "command " + name() + " expected a value for key " + k + " but the IPC call used a bytes payload"));
  }
  const auto& args = invocation_.args;
  if (!args.is_object() || !args.contains(k)) {
    return std::unexpected(invalid(key, "command " + name() + " missing required key " + k));
  }
  return &args.at(k);
}

// A null pointer is a success meaning "not given": the key is absent, its value is JSON null, or
// the arguments are no object. Only a bytes payload is an error.
std::expected<const nlohmann::json*, std::string> Call::optional(std::string_view key) const {
  const std::string k(key);
  if (invocation_.bytes_payload) {
    return std::unexpected(invalid(
        key, "command " + name() + " expected a value for key " + k + " but the IPC call used a bytes payload"));
  }
  const auto& args = invocation_.args;
  if (!args.is_object()) return nullptr;
  const auto it = args.find(k);
  if (it == args.end() || it->is_null()) return nullptr;
  return &*it;
}

std::expected<std::string, std::string> Call::text(std::string_view key) const {
  expect_declared(key, ArgKind::text, false);
  QV_TRY(value, required(key));
  if (!(*value)->is_string()) {
    return std::unexpected(invalid(key, "invalid type: " + base::describe_json(**value) + ", expected a string"));
  }
  return (*value)->get<std::string>();
}

// After `decode_declared` this hands over the entry in `taken_`, be it the secret or its failure.
// The entry is moved out, so a body should take each secret once. Without an entry, as when
// `decode_declared` itself calls, the text is taken from the arguments.
std::expected<base::SecretString, std::string> Call::take_secret_text(std::string_view key) {
  expect_declared(key, ArgKind::text, false, true);
  for (auto& [taken_key, taken] : taken_) {
    if (taken_key == key) return std::move(taken);
  }
  QV_TRY(value, required(key));
  if (!(*value)->is_string()) {
    return std::unexpected(invalid(key, "invalid type: " + base::describe_json(**value) + ", expected a string"));
  }
  // `required` found it: the arguments are an object holding the key.
  auto& stored = invocation_.args.find(std::string(key))->get_ref<std::string&>();
  // `stored` refers to the string inside the arguments; reading it with `get` as `text` does would
  // create one more plain copy.
  return base::SecretString::take(stored);
}

std::expected<std::optional<std::string>, std::string> Call::optional_text(std::string_view key) const {
  expect_declared(key, ArgKind::text, true);
  QV_TRY(value, optional(key));
  if (!*value) return std::optional<std::string>();
  if (!(*value)->is_string()) {
    return std::unexpected(invalid(key, "invalid type: " + base::describe_json(**value) + ", expected a string"));
  }
  return std::optional<std::string>((*value)->get<std::string>());
}

std::expected<bool, std::string> Call::boolean(std::string_view key) const {
  expect_declared(key, ArgKind::boolean, false);
  QV_TRY(value, required(key));
  if (!(*value)->is_boolean()) {
    return std::unexpected(invalid(key, "invalid type: " + base::describe_json(**value) + ", expected a boolean"));
  }
  return (*value)->get<bool>();
}

std::expected<std::optional<bool>, std::string> Call::optional_boolean(std::string_view key) const {
  expect_declared(key, ArgKind::boolean, true);
  QV_TRY(value, optional(key));
  if (!*value) return std::optional<bool>();
  if (!(*value)->is_boolean()) {
    return std::unexpected(invalid(key, "invalid type: " + base::describe_json(**value) + ", expected a boolean"));
  }
  return std::optional<bool>((*value)->get<bool>());
}

// For a u16, 80 passes, 70000 and -1 are an "invalid value", and 1.5 or "80" is an "invalid type".
// Both ends of the range are included.
std::expected<std::uint64_t, std::string> Call::unsigned_in(std::string_view key, const nlohmann::json& v,
                                                            std::uint64_t max, std::string_view type) const {
  const std::string expected = ", expected " + std::string(type);
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > max) return std::unexpected(invalid(key, "invalid value: " + base::describe_json(v) + expected));
    return n;
  }
  // `is_number_integer` is true for unsigned numbers as well, but those have returned above, so
  // only signed storage is left.
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    // The sign is tested before the cast, which would turn -1 into 18446744073709551615.
    if (n < 0 || static_cast<std::uint64_t>(n) > max) {
      return std::unexpected(invalid(key, "invalid value: " + base::describe_json(v) + expected));
    }
    return static_cast<std::uint64_t>(n);
  }
  return std::unexpected(invalid(key, "invalid type: " + base::describe_json(v) + expected));
}

std::expected<std::uint16_t, std::string> Call::u16(std::string_view key) const {
  expect_declared(key, ArgKind::u16, false);
  QV_TRY(value, required(key));
  QV_TRY(n, unsigned_in(key, **value, 0xFFFF, "u16"));
  // The cast loses nothing, since `unsigned_in` has refused anything above 65535.
  return static_cast<std::uint16_t>(*n);
}

std::expected<std::uint32_t, std::string> Call::u32(std::string_view key) const {
  expect_declared(key, ArgKind::u32, false);
  QV_TRY(value, required(key));
  QV_TRY(n, unsigned_in(key, **value, 0xFFFFFFFFu, "u32"));
  return static_cast<std::uint32_t>(*n);
}

std::expected<std::optional<std::uint32_t>, std::string> Call::optional_u32(std::string_view key) const {
  expect_declared(key, ArgKind::u32, true);
  QV_TRY(value, optional(key));
  if (!*value) return std::optional<std::uint32_t>();
  QV_TRY(n, unsigned_in(key, **value, 0xFFFFFFFFu, "u32"));
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(*n));
}

std::expected<nlohmann::json, std::string> Call::any(std::string_view key) const {
  expect_declared(key, ArgKind::any, false);
  QV_TRY(value, required(key));
  // The copy below, and every later copy or write of the value, recurses
  // once per level (the dispatcher's decoding has walked it already).
  if (!decoded_ && base::value_deeper_than(**value)) return std::unexpected(invalid(key, base::json_too_deep_text));
  return **value;
}

// "__CHANNEL__:42" gives 42: the 12-byte prefix is skipped and the rest must be decimal digits to
// the end.
std::expected<std::uint64_t, std::string> Call::channel_id(std::string_view key, const nlohmann::json& value) const {
  const auto refuse = [&] {
    return std::unexpected(invalid(key, "invalid channel reference " + base::describe_json(value) +
                                            ", expected a string \"__CHANNEL__:<number>\""));
  };
  if (!value.is_string()) return refuse();
  const auto& ref = value.get_ref<const std::string&>();
  if (!ref.starts_with(channel_prefix)) return refuse();
  std::uint64_t id = 0;
  const char* begin = ref.data() + channel_prefix.size();
  const char* end = ref.data() + ref.size();
  const auto [ptr, ec] = std::from_chars(begin, end, id);
  // Refuses a number too large for 64 bits, a sign or space before the digits, trailing bytes as
  // in "42x", and a prefix with nothing after it.
  if (ec != std::errc() || ptr != end || begin == end) return refuse();
  return id;
}

std::expected<std::shared_ptr<Channel>, std::string> Call::channel(std::string_view key) const {
  expect_declared(key, ArgKind::channel, false);
  QV_TRY(value, required(key));
  QV_TRY(id, channel_id(key, **value));
  // Makes a new Channel on each call, built with the generation of the page load that sent the
  // invocation.
  return std::make_shared<Channel>(context.outbox, invocation_.generation, *id);
}

}  // namespace quorvane_lib::command
