#include "git/credentials.hpp"

#include <algorithm>
#include <span>

#include "git/host.hpp"
#include "git/repository.hpp"

namespace quorvane_lib::git {

namespace {

// Variables of `http.*` and `http.<url>.*`. A repository's key counts
// whatever address it is scoped to: which patterns match the GitHub origin
// is Git's to decide (wildcards, user names, path prefixes), and a wrong
// guess here would hand over the token, where a needless refusal costs the
// user one line of their repository's configuration.
constexpr std::string_view http_variables[] = {
    // Whom the connection trusts, and how it checks them.
    "sslverify", "sslcainfo", "sslcapath", "sslbackend", "sslversion", "sslcipherlist", "pinnedpubkey",
    "schannelcheckrevoke", "schannelusesslcainfo",
    // Who the client says it is.
    "sslcert", "sslkey", "sslcertpasswordprotected",
    // Where the connection goes, and through whom.
    "proxy", "proxyauthmethod", "proxysslcert", "proxysslkey", "proxysslcertpasswordprotected", "proxysslcainfo",
    "curloptresolve", "followredirects",
    // What the request carries beside the token.
    "extraheader", "cookiefile", "savecookies", "emptyauth", "delegation"};

// Variables of `remote.<name>.*`: the proxy of a remote wins over the
// `http.*` one for pushes to it, and a push by address is a remote named by
// that address.
constexpr std::string_view remote_variables[] = {"proxy", "proxyauthmethod"};

bool listed(std::string_view key, std::string_view section, std::span<const std::string_view> variables) {
  if (!key.starts_with(section) || key.size() <= section.size() || key[section.size()] != '.') return false;
  const auto variable = key.substr(key.rfind('.') + 1);
  return std::ranges::find(variables, variable) != variables.end();
}

}  // namespace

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

std::optional<std::string> repository_transport_setting(const std::vector<ConfigEntry>& entries) {
  for (const auto& entry : entries) {
    if (!repository_scope(entry.scope)) continue;
    if (listed(entry.key, "http", http_variables) || listed(entry.key, "remote", remote_variables)) return entry.key;
  }
  return std::nullopt;
}

std::string transport_setting_text(std::string_view key) {
  return "This repository's Git configuration sets " + std::string(key) +
         ", which changes how the push reaches GitHub. Remove it from the repository's configuration before "
         "pushing.";
}

}  // namespace quorvane_lib::git
