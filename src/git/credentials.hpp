#pragma once
// The Git runs that carry a GitHub token (the push, the clone): what their
// environment adds, and the settings of a repository's own configuration
// under which the push hands Git no token at all, because they decide where
// the connection goes, whom it trusts or what the request carries.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret_string.hpp"
#include "git/guard.hpp"
#include "process/environment.hpp"

namespace quorvane_lib::git {

// Adds the token to `env` as an extra header of the GitHub web origin only,
// with redirects off, no credential helper and no askpass program, so that
// a refused token makes Git fail instead of asking anyone. Every child of
// that Git inherits these variables (its transport helper needs them): no
// program that asks may run among them. `credentials` is the base64 text of
// `push_credential`, inserted unchanged.
void set_credentials(process::Environment& env, const base::SecretString& credentials);

// The first key that the repository's own configuration sets among those
// that change where the token goes or how its connection is checked; none
// when a push may go ahead. The user's global and system configuration
// (their own proxy, their own authority) are not looked at.
std::optional<std::string> repository_transport_setting(const std::vector<ConfigEntry>& entries);

// The push's refusal naming such a key.
std::string transport_setting_text(std::string_view key);

}  // namespace quorvane_lib::git
