#include "lib/app.hpp"

#include <cstdio>

namespace quorvane_lib {

int run() {
  std::fputs("Quorvane could not start: the desktop shell is not built yet\n", stderr);
  return 101;
}

}  // namespace quorvane_lib
