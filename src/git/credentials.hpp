#pragma once
// What a Git run that carries a GitHub token (the push, the clone) adds to
// its environment.

#include "base/secret_string.hpp"
#include "process/environment.hpp"

namespace quorvane_lib::git {

// Adds the token to `env` as an extra header of the GitHub web origin only,
// with redirects off, no credential helper and no askpass program, so that
// a refused token makes Git fail instead of asking anyone. Every child of
// that Git inherits these variables (its transport helper needs them): no
// program that asks may run among them. `credentials` is the base64 text of
// `push_credential`, inserted unchanged.
void set_credentials(process::Environment& env, const base::SecretString& credentials);

}  // namespace quorvane_lib::git
