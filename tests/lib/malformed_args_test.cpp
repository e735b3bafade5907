// Every command of the dispatcher fed malformed arguments as the page would
// post them: wrong types, missing and extra keys, huge and deeply nested
// values, lone surrogates and out-of-range integers. Each call is answered
// once, with an error text wherever a required argument is wrong, and the
// process lives on to answer the next.
//
// Add a row for each new command with its arguments in decoding order.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/dispatcher.hpp"
#include "lib/ipc.hpp"
#include "support/dispatch_harness.hpp"
#include "support/native_state.hpp"
#include "support/temp_dir.hpp"
#include "workspace/root.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

enum class Kind { text, optional_text, boolean, optional_boolean, u16, u32, optional_u32, any, channel, settings };

struct Key {
  Kind kind;
  std::string name;
  // A well-formed value (JSON text) that lets decoding go on to the next
  // key; empty: the kind's own.
  std::string valid = "";
};

struct Row {
  std::string command;
  std::vector<Key> keys;
};

// The commands and their arguments, in the order their bodies decode them.
const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
      {"cloud_commit", {{Kind::any, "request"}, {Kind::optional_u32, "part"}, {Kind::optional_u32, "parts"}}},
      {"cloud_read", {{Kind::text, "repo"}, {Kind::text, "kind"}, {Kind::optional_text, "id"}}},
      {"github_create_pr",
       {{Kind::text, "repo"}, {Kind::text, "title"}, {Kind::text, "body"}, {Kind::text, "head"}, {Kind::text, "base"}}},
      {"github_clone", {{Kind::text, "id"}, {Kind::text, "repo"}, {Kind::optional_boolean, "managed"}}},
      {"github_items", {{Kind::text, "repo"}, {Kind::text, "kind"}}},
      {"github_sign_out", {}},
      {"github_profile", {}},
      {"github_repositories", {}},
      {"github_device_poll", {}},
      {"github_oauth_cancel", {}},
      {"github_oauth_connect", {{Kind::boolean, "sessionOnly"}}},
      {"github_service_config", {}},
      {"github_device_start", {{Kind::optional_boolean, "sessionOnly"}}},
      {"terminal_taken", {{Kind::text, "id"}, {Kind::u32, "count"}}},
      {"terminal_close", {{Kind::text, "id"}}},
      {"terminal_resize", {{Kind::text, "id"}, {Kind::u16, "cols"}, {Kind::u16, "rows"}}},
      {"terminal_write", {{Kind::text, "id"}, {Kind::text, "data"}}},
      {"terminal_start", {{Kind::text, "id"}, {Kind::u16, "cols"}, {Kind::u16, "rows"}}},
      {"cancel_all", {}},
      {"request_cancel", {{Kind::text, "id"}}},
      {"llm_stream",
       {{Kind::text, "id"},
        {Kind::text, "provider"},
        {Kind::text, "model"},
        {Kind::any, "messages"},
        {Kind::any, "tools"},
        {Kind::channel, "onData"}}},
      {"provider_test", {{Kind::text, "provider"}}},
      {"models_list", {{Kind::text, "provider"}}},
      {"tool_decide", {{Kind::text, "id"}, {Kind::boolean, "approved"}}},
      {"tool_execute", {{Kind::text, "id"}}},
      {"file_read", {{Kind::text, "path"}}},
      // A real tool name, so hostile arguments reach the gateway itself.
      {"tool_prepare", {{Kind::text, "tool", "\"read_file\""}, {Kind::any, "args"}, {Kind::text, "agentId"}}},
      {"directory_list", {{Kind::text, "path"}}},
      {"checkpoints_list", {}},
      {"workspace_current", {}},
      {"workspace_open_clone", {{Kind::text, "path"}}},
      {"workspace_open", {{Kind::optional_text, "newName"}}},
      {"git_push_permission", {{Kind::boolean, "enabled"}, {Kind::optional_text, "expectedRemote"}}},
      {"git_repository_state", {}},
      {"credential_storage", {}},
      {"credential_status", {}},
      {"credential_delete", {{Kind::text, "provider"}}},
      {"credential_set", {{Kind::text, "provider"}, {Kind::text, "key"}, {Kind::optional_boolean, "sessionOnly"}}},
      {"settings_get", {}},
      {"conversation_export", {{Kind::text, "name"}, {Kind::text, "content"}}},
      {"session_delete", {{Kind::text, "id"}}},
      {"sessions_list", {}},
      {"session_save", {{Kind::any, "session"}}},
      {"settings_save", {{Kind::settings, "settings"}, {Kind::boolean, "confirmPaid"}}},
      {"usage_list", {}},
  };
  return table;
}

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// Hostile values as JSON texts, so the page's own parser reads them.
std::string deep_array(std::size_t depth) { return repeat("[", depth) + repeat("]", depth); }
std::string deep_object(std::size_t depth) { return repeat("{\"a\":", depth) + "1" + repeat("}", depth); }
const std::string huge_text = "\"" + std::string(2'000'000, 'x') + "\"";
const std::vector<std::string> surrogates = {"\"\\ud800\"", "\"a\\udfff\"", "\"\\udc00\\ud800\"", "\"\\ud83d\""};
// The bytes of a lone surrogate written as UTF-8 (not valid UTF-8), and
// other invalid sequences, as raw bytes inside a JSON string.
const std::vector<std::string> invalid_bytes = {"\"\xed\xa0\x80\"", "\"\xc0\xaf\"", "\"\xff\""};

// Well-typed values that are hostile in size, depth or content.
std::vector<std::string> hostile_values(Kind kind) {
  std::vector<std::string> out;
  switch (kind) {
    case Kind::text:
    case Kind::optional_text:
      out = {huge_text, "\"\"", "\"a\\u0000b\""};
      out.insert(out.end(), invalid_bytes.begin(), invalid_bytes.end());
      break;
    case Kind::any:
    case Kind::settings:
      out = {deep_array(10'000),   deep_object(10'000), deep_array(100'000),
             deep_object(100'000), huge_text,           "[" + repeat("{\"k\":\"v\"},", 100'000) + "1]"};
      out.insert(out.end(), invalid_bytes.begin(), invalid_bytes.end());
      break;
    default: break;
  }
  return out;
}

// Values of the wrong type, or out of range, for a key of `kind`.
std::vector<std::string> wrong_values(Kind kind) {
  const std::vector<std::string> integers = {"-1",    "1.5", "1e300", "18446744073709551616", "-9223372036854775809",
                                             "\"1\"", "true"};
  switch (kind) {
    case Kind::text: return {"null", "1", "true", "[]", "{}", "1.5", "[\"x\"]"};
    case Kind::optional_text: return {"1", "true", "[]", "{}"};
    case Kind::boolean: return {"null", "\"true\"", "1", "0", "[]", "{}"};
    case Kind::optional_boolean: return {"\"false\"", "0", "[]"};
    case Kind::u16: {
      auto out = integers;
      out.insert(out.end(), {"65536", "null", "4294967296"});
      return out;
    }
    case Kind::u32:
    case Kind::optional_u32: {
      auto out = integers;
      out.insert(out.end(), {"4294967296", "9223372036854775807"});
      if (kind == Kind::u32) out.push_back("null");
      return out;
    }
    case Kind::channel:
      return {"null",
              "\"channel-1\"",
              "\"__CHANNEL__:\"",
              "\"__CHANNEL__:-1\"",
              "\"__CHANNEL__:99999999999999999999\"",
              "5",
              "{}"};
    case Kind::settings: return {"null", "\"x\"", "[]", "5", "{\"permission\":5}", deep_array(10'000)};
    case Kind::any: return {};
  }
  return {};
}

bool required(Kind kind) {
  return kind != Kind::optional_text && kind != Kind::optional_boolean && kind != Kind::optional_u32;
}

struct Variant {
  std::string args;  // the JSON text of the argument object (or another value)
  bool must_fail;    // a required argument is wrong or missing
  std::string label;
};

std::string valid_value(const Key& key, const std::string& settings) {
  if (!key.valid.empty()) return key.valid;
  switch (key.kind) {
    case Kind::text:
    case Kind::optional_text: return "\"x\"";
    case Kind::boolean:
    case Kind::optional_boolean: return "false";
    case Kind::u16:
    case Kind::u32:
    case Kind::optional_u32: return "1";
    case Kind::any: return "{}";
    case Kind::channel: return "\"__CHANNEL__:1\"";
    case Kind::settings: return settings;
  }
  return "null";
}

// Extra keys that no command reads, hostile themselves.
const std::string extra_keys = ",\"zzExtra\":" + deep_array(1000) + ",\"\":\"\\ud800\",\"x\\u0000y\":1";

std::vector<Variant> variants(const Row& row, const std::string& settings) {
  std::vector<Variant> out;
  const bool has_required = std::ranges::any_of(row.keys, [](const Key& k) { return required(k.kind); });
  // Not an object at all.
  for (const std::string& v : {std::string("null"), std::string("[]"), std::string("\"x\""), std::string("7"),
                               deep_array(10'000), huge_text}) {
    out.push_back({v, has_required, "args " + v.substr(0, 20)});
  }
  // Only keys nobody reads.
  out.push_back({"{" + extra_keys.substr(1) + "}", has_required, "extra keys only"});

  for (std::size_t i = 0; i < row.keys.size(); ++i) {
    std::string before;
    for (std::size_t j = 0; j < i; ++j) {
      before += "\"" + row.keys[j].name + "\":" + valid_value(row.keys[j], settings) + ",";
    }
    const Key& key = row.keys[i];
    // Is any key after this one required (so the call must still fail)?
    bool later_required = false;
    for (std::size_t j = i + 1; j < row.keys.size(); ++j) later_required |= required(row.keys[j].kind);
    if (required(key.kind)) {
      out.push_back({"{" + before + "\"zzOther\":1" + extra_keys + "}", true, key.name + " missing"});
    }
    for (const auto& v : wrong_values(key.kind)) {
      out.push_back(
          {"{" + before + "\"" + key.name + "\":" + v + extra_keys + "}", true, key.name + " = " + v.substr(0, 40)});
    }
    for (const auto& v : hostile_values(key.kind)) {
      out.push_back({"{" + before + "\"" + key.name + "\":" + v + extra_keys + "}", later_required,
                     key.name + " hostile " + v.substr(0, 20)});
    }
    if (key.kind == Kind::text || key.kind == Kind::optional_text || key.kind == Kind::any) {
      for (const auto& v : surrogates) {
        // Read as U+FFFD: the command gets a valid text and answers as it would
        // for any other odd value, but the process must live.
        out.push_back({"{" + before + "\"" + key.name + "\":" + v + "}", false, key.name + " surrogate " + v});
      }
    }
  }
  return out;
}

}  // namespace

TEST(MalformedArguments, EveryCommandAnswersAnErrorAndTheProcessLives) {
  quorvane_test::TempDir dir;
  auto native = quorvane_test::fresh_native(dir / "data");
  fs::create_directories(dir / "ws");
  ASSERT_TRUE(quorvane_lib::workspace::set_workspace(*native, fs::canonical(dir / "ws")));
  quorvane_test::DispatchHarness h(native);

  // Every command has a row, and every row a command.
  std::set<std::string> commands;
  for (const auto& c : quorvane_lib::lib::command_table()) commands.insert(std::string(c.name));
  std::set<std::string> covered;
  for (const auto& row : rows()) covered.insert(row.command);
  EXPECT_EQ(covered, commands);

  auto settings = h.call("settings_get");
  ASSERT_TRUE(settings) << settings.error();
  const std::string settings_text = settings->dump();

  std::uint64_t next_id = 1'000'000;
  std::size_t calls = 0;
  for (const auto& row : rows()) {
    for (const auto& variant : variants(row, settings_text)) {
      SCOPED_TRACE(row.command + ": " + variant.label);
      const std::string text =
          "{\"id\":" + std::to_string(next_id++) + ",\"cmd\":\"" + row.command + "\",\"args\":" + variant.args + "}";
      auto message = quorvane_lib::lib::ipc::parse_message(text);
      std::expected<json, std::string> answer;
      if (!message) {
        // Refused by the page's parser: the page's call rejects with this.
        answer = std::unexpected(message.error());
      } else {
        answer = h.wait(h.send(message->cmd, std::move(message->args)));
      }
      ++calls;
      if (variant.must_fail) {
        ASSERT_FALSE(answer) << answer->dump().substr(0, 200);
        EXPECT_FALSE(answer.error().empty());
        EXPECT_LE(answer.error().size(), 4096u) << answer.error().substr(0, 200);
      }
      // What the shell would send to the page can be written.
      if (answer) (void)answer->dump(-1, ' ', false, json::error_handler_t::replace);
      (*native->pending.lock())->clear();
    }
  }
  // Still alive and answering.
  EXPECT_TRUE(h.call("settings_get"));
  EXPECT_GT(calls, 500u);
}
