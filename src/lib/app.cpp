#include "lib/app.hpp"

#include <cstdio>

namespace quorvane_lib {

int run() {
  std::fputs("Quorvane could not start: the desktop shell is not built yet\n", stderr);
  return 101;
}

int run_self_test(bool) {
  std::fputs("This feature is not available in this build yet.\n", stderr);
  return 1;
}

}  // namespace quorvane_lib
