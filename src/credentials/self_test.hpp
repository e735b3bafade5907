#pragma once
// The credential round trip behind --credential-self-test: store a random
// secret, read it back and delete it, on an item of its own that no other
// part of the program uses. Runs synchronously, without the runtime.

#include <expected>
#include <string>
#include <string_view>

#include "platform/keyring.hpp"

namespace quorvane_lib::credentials {

inline constexpr std::string_view diagnostics_service = "org.quorvane.desktop.diagnostics";
inline constexpr std::string_view self_test_passed_text = "Credential save/read/delete check passed.";
inline constexpr std::string_view round_trip_mismatch_text = "Credential round-trip mismatch";

// True: the session map; false: `keyring` (the product passes the system
// keyring).
std::expected<void, std::string> self_test(bool session, platform::keyring::Backend keyring);

}  // namespace quorvane_lib::credentials
