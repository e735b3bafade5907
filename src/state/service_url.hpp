#pragma once
// The address of the GitHub service: an https URL parsed by the WHATWG URL
// rules (the ones a browser applies), so the address the user typed and the
// one the program contacts are read the same way.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane_lib::state {

inline constexpr std::size_t service_url_limit = 300;

// The address in its serialised form ("https://host[:port]/path", host
// lower-cased and IDNA-encoded, a default port dropped, the path normalised
// and percent-encoded), or none unless the text is at most 300 bytes and
// parses as an https URL with a host and without a user name, password,
// query or fragment.
std::optional<std::string> parse_service_url(std::string_view text);

inline bool valid_service_url(std::string_view text) { return parse_service_url(text).has_value(); }

// What requests to the service are built on: the serialised address with
// every trailing "/" removed (append "/config", "/auth/refresh", …). Built
// from the checked form, never from the raw text, so the address that passed
// the rule is the one contacted.
std::optional<std::string> service_base(std::string_view text);

// Whether two stored addresses name the same service: trailing "/" removed,
// then equal bytes with ASCII letters compared without case. Nothing else is
// normalised.
bool same_service(std::string_view a, std::string_view b);

namespace url {

// The host rules on their own (for tests): a WHATWG host of a special URL in
// its serialised form, or none.
std::optional<std::string> parse_host(std::string_view input);

}  // namespace url

}  // namespace quorvane_lib::state
