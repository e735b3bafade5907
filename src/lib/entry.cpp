/*
 * Reads the first argument to choose the process's mode, then runs the self-test or the
 * application and returns its exit status.
 */
#include "lib/entry.hpp"

#include <cstdio>

#include "lib/app.hpp"

namespace quorvane_lib {

EntryMode entry_mode(int argc, const char* const* argv) {
  if (argc < 2 || argv[1] == nullptr) return EntryMode::app;
  constexpr std::string_view prefix = "--credential-self-test=";
  const std::string_view arg = argv[1];
  // The prefix ends in "=", so a bare "--credential-self-test" starts the application, while
  // "--credential-self-test=" with nothing after it is invalid.
  if (!arg.starts_with(prefix)) return EntryMode::app;
  if (arg == "--credential-self-test=session") return EntryMode::self_test_session;
  if (arg == "--credential-self-test=keychain") return EntryMode::self_test_keychain;
  return EntryMode::self_test_invalid;
}

int main_entry(int argc, char** argv) {
  switch (entry_mode(argc, argv)) {
    case EntryMode::self_test_invalid: return 2;
    case EntryMode::self_test_session: return run_self_test(true);
    case EntryMode::self_test_keychain: return run_self_test(false);
    case EntryMode::app: break;
  }
  return run();
}

}  // namespace quorvane_lib
