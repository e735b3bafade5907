#pragma once
// The one URL reader of the program. It splits an absolute URL into its
// parts and judges nothing else: each rule of ours (the links the shell may
// open, the GitHub service address, the HTTP client's check) reads with it
// and then applies its own demands to the parts.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane_lib::base::url {

enum class Slashes {
  // "scheme://authority…" exactly: the form every reader agrees on.
  two,
  // As a browser reads a special URL (http, https): any run of "/" and "\"
  // (none included) before the authority, and "\" ends the authority too.
  any,
};

// Views into the text that was read.
struct Parts {
  std::string_view scheme;                   // as written (letter, then letters, digits, "+", "-", ".")
  std::optional<std::string_view> userinfo;  // before the authority's last "@"
  std::string_view host;                     // as written; an IPv6 literal keeps its brackets
  std::optional<std::string_view> port;      // after the host's ":" (may be empty)
  std::string_view path;                     // from the end of the authority to the first "?" or "#"
  std::optional<std::string_view> query;     // after the first "?", up to a "#"
  std::optional<std::string_view> fragment;  // after the first "#"
};

// None for text without a valid scheme followed by ":", or (with
// Slashes::two) without "//" after it. The host may be empty.
std::optional<Parts> read(std::string_view text, Slashes slashes);

// Appends `byte` as "%" and two upper-case hexadecimal digits.
void percent_encode(std::string& out, unsigned char byte);

// "%" and two hexadecimal digits as the byte they name; any other "%" stays.
// Bytes out: the caller decides what invalid UTF-8 becomes.
std::string percent_decode(std::string_view text);

// application/x-www-form-urlencoded: the pairs written (letters, digits and
// "*-._" as they are, a blank as "+", every other byte as "%XX"), and read
// back ("+" a blank, then percent-decoded, invalid UTF-8 replaced).
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs);
std::vector<std::pair<std::string, std::string>> form_decode(std::string_view query);

}  // namespace quorvane_lib::base::url
