#pragma once
// The relay of a streamed chat completion: the provider's server-sent
// events, taken line by line as the body arrives, each "data:" line's JSON
// value handed on unchanged. The I/O around it (the body reads, the timers,
// the channel) is the stream module's; this part only sees bytes and a sink,
// so scripted bodies split anywhere test it without a peer.
//
// Each event is read once: checked without building its value, the few
// members the relay keeps (`model`, `usage`, and whether there is an
// `error`) found on the way, and its text passed on as the provider wrote
// it. Only an event the quick reader leaves to the general one is built.

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "command/answer.hpp"

namespace quorvane_lib::providers {

inline constexpr std::string_view invalid_event_text = "Invalid provider event data.";
inline constexpr std::string_view stream_error_text =
    "Provider reported a streaming error. The response may be incomplete.";
inline constexpr std::string_view receiver_closed_text = "Response receiver closed.";
inline constexpr std::string_view frame_text = "Provider stream frame exceeds limit.";

// The longest line, its line feed included, and the longest incomplete line
// held between reads.
inline constexpr std::size_t frame_limit = 1'000'000;
// Events nest a few levels (choices, delta, tool calls, function); deeper
// values are refused before they are parsed, copied or written out.
inline constexpr std::size_t event_max_depth = 64;

// Takes one event, its checked text or its value; false when the receiver
// is gone.
using EventSink = std::function<bool(command::Answer)>;

struct Relay {
  explicit Relay(std::string_view model_id);

  nlohmann::ordered_json model;  // the last text `model` of an event
  nlohmann::ordered_json usage;  // the last object `usage` of an event
  bool done = false;             // "[DONE]" was read
  std::string pending;           // the incomplete line after the last read
};

// Takes the next bytes of the body: every line they complete is handled in
// order (events handed to `send` as soon as their line is complete). Once
// "[DONE]" is read the rest is discarded and `done` is set. Fails with one
// of the texts above; the events sent before the failure stay sent.
std::expected<void, std::string> relay_bytes(Relay& relay, std::string_view bytes, const EventSink& send);

// {"model": ..., "usage": ...} of a relay that has seen "[DONE]".
nlohmann::ordered_json stream_result(const Relay& relay);

}  // namespace quorvane_lib::providers
