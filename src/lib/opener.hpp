#pragma once
// Which links the shell may hand to the user's default browser: https to any
// host, and plain http only to this machine's loopback host (by the address
// 127.0.0.1 or the name localhost, exact host, any port). The URL is read
// here, by rules stricter than a browser's, so that the text that passes is
// the very text that is opened: anything a lenient parser could read two ways
// (user info, backslashes, white space, control characters) is refused.

#include <expected>
#include <string>
#include <string_view>

namespace quorvane_lib::lib::opener {

// Nothing when the URL may be opened; otherwise the refusal text, which names
// the URL.
std::expected<void, std::string> check_url(std::string_view url);

}  // namespace quorvane_lib::lib::opener
