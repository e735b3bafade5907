#pragma once
// What a Git run that carries a GitHub token (the push, the clone) adds to
// its environment, and the configuration entries the push looks through
// before it hands Git a token.

#include <string>
#include <string_view>
#include <vector>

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

// One entry of `config -z --show-scope --list`: the scope of the file that
// set it ("local" and "worktree" are the repository's own, with whatever
// those include), the key as Git names it (section and variable in lower
// case), the value.
struct ConfigEntry {
  std::string scope;
  std::string key;
  std::string value;
};

std::vector<ConfigEntry> config_entries(std::string_view listing);

}  // namespace quorvane_lib::git
