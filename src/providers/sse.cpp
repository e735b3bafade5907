#include "providers/sse.hpp"

#include <utility>

#include "credentials/commands.hpp"
#include "base/utf8.hpp"
#include "providers/catalog.hpp"

namespace quorvane_lib::providers {

namespace {

using nlohmann::ordered_json;

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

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
  if (nests_deeper(data, event_max_depth)) return fail(invalid_event_text);
  auto event = ordered_json::parse(data, nullptr, false);
  if (event.is_discarded()) return fail(invalid_event_text);
  if (event.is_object()) {
    if (event.contains("error")) return fail(stream_error_text);
    if (const auto usage = event.find("usage"); usage != event.end() && usage->is_object()) relay.usage = *usage;
    if (const auto model = event.find("model"); model != event.end() && model->is_string()) relay.model = *model;
  }
  if (!send(std::move(event))) return fail(receiver_closed_text);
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
