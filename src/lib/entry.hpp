#pragma once
// Process entry: the first argument alone chooses between the credential
// self-test and the desktop application.

#include <string_view>

namespace quorvane_lib {

enum class EntryMode {
  app,                 // start the desktop application
  self_test_session,   // --credential-self-test=session
  self_test_keychain,  // --credential-self-test=keychain
  self_test_invalid,   // the self-test prefix with any other value: exit 2, print nothing
};

// Pure decision over argv; looks at argv[1] only.
EntryMode entry_mode(int argc, const char* const* argv);

// The whole process: the mode's work and its exit status.
int main_entry(int argc, char** argv);

}  // namespace quorvane_lib
