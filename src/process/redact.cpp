#include "process/redact.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "base/utf8.hpp"

namespace quorvane_lib::process {
namespace {

// Word characters of every script: letters, combining marks, decimal digits
// and connector punctuation (the underscore among them).
#define QV_WORD "\\p{L}\\p{M}\\p{Nd}\\p{Pc}"

// A token needs a colour escape directly in front of it, or a word boundary.
// The engine's \b only knows ASCII, so the boundary is spelled out: the
// start of the text or one character that is not a word character, which the
// match then includes and the replacement copies back. Because every token
// ends at the last character of its run, that character is never part of
// the previous match.
constexpr const char* secret_pattern = "(?:(\\x1b\\[[0-9;]*m)|^|[^" QV_WORD "])"
                                       "("
                                       "sk-[" QV_WORD "-]{12,}"
                                       "|nvapi-[" QV_WORD "-]{12,}"
                                       "|gh[opsu]_[" QV_WORD "]{12,}"
                                       "|github_pat_[" QV_WORD "]{12,}"
                                       ")";

#undef QV_WORD

const RE2& secret() {
  static const RE2* const compiled = [] {
    RE2::Options options;
    options.set_log_errors(false);
    options.set_max_mem(64 << 20);
    auto* re = new RE2(secret_pattern, options);
    if (!re->ok()) throw std::logic_error("secret pattern does not compile: " + re->error());
    return re;
  }();
  return *compiled;
}

bool has_digit(std::string_view text) {
  return std::ranges::any_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

std::string redact_valid(std::string_view text) {
  const RE2& re = secret();
  std::string out;
  std::size_t copied = 0;
  std::size_t from = 0;
  re2::StringPiece groups[3];
  while (from < text.size() &&
         re.Match(re2::StringPiece(text.data(), text.size()), from, text.size(), RE2::UNANCHORED, groups, 3)) {
    const std::string_view token(groups[2].data(), groups[2].size());
    const std::size_t token_at = static_cast<std::size_t>(token.data() - text.data());
    const std::size_t end = token_at + token.size();
    // A secret-key-shaped word with no digit is ordinary prose ("sk-learn-…").
    if (!(token.starts_with("sk-") && !has_digit(token))) {
      if (out.empty()) out.reserve(text.size());
      out.append(text.substr(copied, token_at - copied));
      out.append(redacted_text);
      copied = end;
    }
    from = end;
  }
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

// Letters, digits, "_" and "-" of ASCII, and every byte of a non-ASCII
// character (which may be a word character of another script): what a token,
// or the word in front of one, is made of.
bool tail_byte(unsigned char b) {
  return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '_' || b == '-' ||
         b >= 0x80;
}

std::size_t announced_width(unsigned char b) {
  if (b >= 0xF0 && b <= 0xF7) return 4;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xC0 && b <= 0xDF) return 2;
  return 1;
}

// Whether the bytes are UTF-8. Output is mostly ASCII, so runs of it are
// skipped eight bytes at a time; other characters are checked by the
// shared sequence rule.
bool valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  while (p < end) {
    while (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, sizeof word);
      if (word & 0x8080808080808080ull) break;
      p += 8;
    }
    if (p == end) break;
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const std::size_t n = base::utf8::sequence_length(p, end);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

std::string decoded_redacted(std::string_view bytes) {
  if (!valid_utf8(bytes)) return redact_valid(base::utf8::lossy(bytes));
  return redact_valid(bytes);
}

}  // namespace

std::string redact(std::string_view text) { return decoded_redacted(text); }

std::string StreamRedactor::push(std::string_view bytes) {
  held_.append(bytes);
  const std::size_t size = held_.size();
  const auto* data = reinterpret_cast<const unsigned char*>(held_.data());

  // End of the complete characters: an incomplete one at the end waits for
  // the rest of its bytes.
  std::size_t complete = size;
  for (std::size_t i = 1; i <= std::min<std::size_t>(size, 4); ++i) {
    const unsigned char b = data[size - i];
    if (b >= 0x80 && b <= 0xBF) continue;
    if (announced_width(b) > i) complete = size - i;
    break;
  }

  // The word at the end could still grow into a token.
  std::size_t tail = complete;
  while (tail > 0 && tail_byte(data[tail - 1])) --tail;

  // And so could a colour escape in front of it, or one still being written.
  std::size_t cut = tail;
  if (tail > 0) {
    const void* found = ::memrchr(data, 0x1b, tail);
    if (found) {
      const std::size_t escape = static_cast<std::size_t>(static_cast<const unsigned char*>(found) - data);
      const bool parameters = escape + 1 < tail && data[escape + 1] == '[' &&
                              std::all_of(data + std::min(escape + 2, tail), data + tail,
                                          [](unsigned char b) { return (b >= '0' && b <= '9') || b == ';'; });
      if (escape + 1 == tail || parameters) cut = escape;
    }
  }
  // A run too long to wait for is released as it is.
  if (complete - cut > max_tail) cut = complete;

  std::string released = redact(std::string_view(held_).substr(0, cut));
  held_.erase(0, cut);
  return released;
}

std::string StreamRedactor::finish() {
  std::string released = redact(held_);
  held_.clear();
  return released;
}

}  // namespace quorvane_lib::process
