#include <cstdio>
#include <exception>
#include <expected>
#include <string>

#include "credentials/self_test.hpp"
#include "lib/app.hpp"
#include "platform/keyring.hpp"

namespace quorvane_lib {

int run_self_test(bool session) {
  std::expected<void, std::string> outcome;
  // The program's entry for this run: whatever stops the round trip (the
  // random source, the keyring's library) is its answer.
  try {
    outcome = credentials::self_test(session, platform::keyring::secret_service());
  } catch (const std::exception& e) {
    outcome = std::unexpected(std::string(e.what()));
  }
  if (outcome) {
    std::fwrite(credentials::self_test_passed_text.data(), 1, credentials::self_test_passed_text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    return 0;
  }
  const std::string line = outcome.error() + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return 1;
}

}  // namespace quorvane_lib
