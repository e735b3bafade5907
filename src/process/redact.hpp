#pragma once
// Redaction of secret-shaped tokens (API keys, GitHub tokens) in the output
// of programs run for the agent or the user, before it reaches the web view,
// a model or an error message. Every token becomes "[REDACTED]"; a colour
// escape printed directly in front of one is kept.

#include <string>
#include <string_view>

namespace quorvane_lib::process {

inline constexpr std::string_view redacted_text = "[REDACTED]";

// The text with every token replaced. Pure and thread-safe. Bytes that are
// not UTF-8 are read as U+FFFD.
std::string redact(std::string_view text);

// Redaction of a byte stream that arrives in pieces: the end of a piece that
// could still be the start of a token (or of the colour escape in front of
// one), and an incomplete UTF-8 character, are held back until the next
// piece, so a token split across two reads is still found. Holds at most
// `max_held` bytes between calls. Owned by the one task that reads the
// stream.
class StreamRedactor {
 public:
  static constexpr std::size_t max_tail = 512;
  static constexpr std::size_t max_held = max_tail + 3;

  // The text that can be released now, decoded and redacted; may be empty.
  std::string push(std::string_view bytes);
  // Everything still held, decoded and redacted; leaves nothing held.
  std::string finish();

  std::size_t held() const noexcept { return held_.size(); }

 private:
  std::string held_;
};

}  // namespace quorvane_lib::process
