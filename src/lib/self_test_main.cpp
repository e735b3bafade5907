#include <cstdio>

#include "lib/app.hpp"

namespace quorvane_lib {

int run_self_test(bool) {
  std::fputs("This feature is not available in this build yet.\n", stderr);
  return 1;
}

}  // namespace quorvane_lib
