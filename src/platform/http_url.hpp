#pragma once
// URL pieces as the transport will read them. The client's scheme check, its
// error texts and the proxy decision all parse with the same parser that
// later connects, so they can never disagree about the host.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane_lib::platform::http::url {

struct Parts {
  std::string scheme;      // lower case
  std::string host;        // lower case, IPv6 without brackets
  std::uint16_t port = 0;  // the URL's port or the scheme's default; 0 when unknown
  std::string display;     // the URL normalised, user name and password removed
};

// None for text that is not an absolute URL with a host, or that holds
// control characters, spaces or DEL.
std::optional<Parts> parse(std::string_view text);

}  // namespace quorvane_lib::platform::http::url

namespace quorvane_lib::platform::http {

// Sets libcurl up, once, with allocation functions that wipe what it frees;
// false when it could not be. Every path into libcurl calls it first: libcurl
// takes its allocation functions only before any other call of its own.
bool curl_ready();

}  // namespace quorvane_lib::platform::http
