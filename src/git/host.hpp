#pragma once
// The GitHub web host: the one place the program spells it. Pushes go to it,
// origins are normalised to it, and the GitHub areas above build their web
// addresses from it.

#include <string_view>

namespace quorvane_lib::git {

inline constexpr std::string_view github_web_host = "github.com";

}  // namespace quorvane_lib::git
