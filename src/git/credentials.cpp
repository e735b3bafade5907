#include "git/credentials.hpp"

#include "git/host.hpp"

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

}  // namespace quorvane_lib::git
