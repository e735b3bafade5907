#include "providers/sse.hpp"

#include <utility>

#include "credentials/commands.hpp"
#include "base/json.hpp"
#include "base/try.hpp"
#include "base/json_text.hpp"
#include "base/utf8.hpp"
#include "providers/catalog.hpp"

namespace quorvane_lib::providers {

namespace {

using nlohmann::ordered_json;

using base::fail;

// The event as the general reader builds it: for the texts the quick reader
// leaves to it.
std::expected<void, std::string> relay_value(Relay& relay, std::string_view data, const EventSink& send) {
  if (base::nested_deeper_than(data, event_max_depth)) return fail(invalid_event_text);
  auto event = ordered_json::parse(data, nullptr, false);
  if (event.is_discarded()) return fail(invalid_event_text);
  if (event.is_object()) {
    if (event.contains("error")) return fail(stream_error_text);
    if (const auto usage = event.find("usage"); usage != event.end() && usage->is_object()) relay.usage = *usage;
    if (const auto model = event.find("model"); model != event.end() && model->is_string()) relay.model = *model;
  }
  if (!send(command::Answer(std::move(event)))) return fail(receiver_closed_text);
  return {};
}

// A key as the text writes it equals `name`, escapes undone.
bool key_is(std::string_view raw, std::string_view name) {
  if (raw.find('\\') == std::string_view::npos) return raw == name;
  const auto key = ordered_json::parse("\"" + std::string(raw) + "\"", nullptr, false);
  return key.is_string() && key.get_ref<const std::string&>() == name;
}

// The members of one event the relay keeps; with repeated keys the last
// one counts, as in the built value.
struct Wanted {
  bool error = false;
  std::string_view usage;
  std::string_view model;
};

// One complete line, without its line feed.
std::expected<void, std::string> relay_line(Relay& relay, std::string_view bytes, const EventSink& send) {
  // Valid lines (nearly all) are read in place; only broken ones are copied.
  std::string repaired;
  std::string_view text = bytes;
  if (!base::utf8::valid(bytes)) {
    repaired = base::utf8::lossy(bytes);
    text = repaired;
  }
  text = credentials::trim_unicode_space(text);
  // Comments (": keep-alive"), "event:" and "id:" lines and blank lines.
  if (text.size() < 5 || !text.starts_with("data:")) return {};
  const std::string_view data = credentials::trim_unicode_space(text.substr(5));
  if (data.empty()) return {};
  if (data == "[DONE]") {
    relay.done = true;
    return {};
  }
  Wanted wanted;
  const bool quick = base::json_text::scan(data, event_max_depth, [&](base::json_text::MemberText member) {
    // The three wanted keys are five letters long; a key with an escape may
    // still spell one.
    if (member.key.size() != 5 && member.key.find('\\') == std::string_view::npos) return;
    if (key_is(member.key, "error")) {
      wanted.error = true;
    } else if (key_is(member.key, "usage")) {
      wanted.usage = member.value;
    } else if (key_is(member.key, "model")) {
      wanted.model = member.value;
    }
  });
  if (!quick) return relay_value(relay, data, send);
  if (wanted.error) return fail(stream_error_text);
  // Both are sound JSON text by now (the scan took the whole event); only
  // they are built.
  ordered_json usage, model;
  if (wanted.usage.starts_with('{')) usage = ordered_json::parse(wanted.usage, nullptr, false);
  if (wanted.model.starts_with('"')) {
    const auto inside = wanted.model.substr(1, wanted.model.size() - 2);
    if (inside.find('\\') != std::string_view::npos) {
      model = ordered_json::parse(wanted.model, nullptr, false);
    } else if (!relay.model.is_string() || relay.model.get_ref<const std::string&>() != inside) {
      model = inside;
    }
  }
  if (usage.is_discarded() || model.is_discarded()) return relay_value(relay, data, send);
  if (usage.is_object()) relay.usage = std::move(usage);
  if (model.is_string()) relay.model = std::move(model);
  if (!send(command::Answer(command::WrittenJson(std::string(data))))) return fail(receiver_closed_text);
  return {};
}

}  // namespace

Relay::Relay(std::string_view model_id)
    : model(std::string(model_id)), usage({{"completion_tokens", 0}, {"prompt_tokens", 0}}) {}

std::expected<void, std::string> relay_bytes(Relay& relay, std::string_view bytes, const EventSink& send) {
  if (relay.done) return {};
  // The held incomplete line has no line feed: only the new bytes are searched.
  std::size_t line_start = 0;
  std::string_view rest = bytes;
  if (!relay.pending.empty()) {
    const auto feed = bytes.find('\n');
    if (feed == std::string_view::npos) {
      if (relay.pending.size() + bytes.size() > frame_limit) return fail(frame_text);
      relay.pending.append(bytes);
      return {};
    }
    if (relay.pending.size() + feed + 1 > frame_limit) return fail(frame_text);
    relay.pending.append(bytes.substr(0, feed));
    const std::string line = std::exchange(relay.pending, {});
    if (auto handled = relay_line(relay, line, send); !handled) return handled;
    if (relay.done) return {};
    rest = bytes.substr(feed + 1);
  }
  for (;;) {
    const auto feed = rest.find('\n', line_start);
    if (feed == std::string_view::npos) break;
    if (feed - line_start + 1 > frame_limit) return fail(frame_text);
    if (auto handled = relay_line(relay, rest.substr(line_start, feed - line_start), send); !handled) return handled;
    if (relay.done) return {};
    line_start = feed + 1;
  }
  // The limit holds for the incomplete line only, never for a read that
  // brought many short lines at once.
  if (rest.size() - line_start > frame_limit) return fail(frame_text);
  relay.pending.assign(rest.substr(line_start));
  return {};
}

ordered_json stream_result(const Relay& relay) {
  ordered_json answer = ordered_json::object();
  answer["model"] = relay.model;
  answer["usage"] = relay.usage;
  return answer;
}

}  // namespace quorvane_lib::providers
