#include "git/credentials.hpp"

#include "git/host.hpp"
#include "git/repository.hpp"

namespace quorvane_lib::git {

void set_credentials(process::Environment& env, const base::SecretString& credentials) {
  std::string header = "AUTHORIZATION: basic ";
  header += credentials.view();
  env.set("GIT_CONFIG_COUNT", "4");
  env.set("GIT_CONFIG_KEY_0", "http.https://" + std::string(github_web_host) + "/.extraheader");
  env.set("GIT_CONFIG_VALUE_0", header);
  base::wipe(header);
  env.set("GIT_CONFIG_KEY_1", "http.followRedirects");
  env.set("GIT_CONFIG_VALUE_1", "false");
  // An empty entry empties the list of helpers, the address-scoped ones too.
  env.set("GIT_CONFIG_KEY_2", "credential.helper");
  env.set("GIT_CONFIG_VALUE_2", "");
  // Set and empty, it also keeps Git from falling back to SSH_ASKPASS; only
  // GIT_ASKPASS would still win over it.
  env.set("GIT_CONFIG_KEY_3", "core.askPass");
  env.set("GIT_CONFIG_VALUE_3", "");
  env.unset("GIT_ASKPASS");
}

std::vector<ConfigEntry> config_entries(std::string_view listing) {
  std::vector<ConfigEntry> entries;
  const auto pieces = nul_separated(listing);
  for (std::size_t i = 0; i + 1 < pieces.size(); i += 2) {
    const std::string_view entry = pieces[i + 1];
    const auto newline = entry.find('\n');
    ConfigEntry parsed{pieces[i], std::string(entry.substr(0, newline)), {}};
    if (newline != std::string_view::npos) parsed.value = entry.substr(newline + 1);
    entries.push_back(std::move(parsed));
  }
  return entries;
}

}  // namespace quorvane_lib::git
