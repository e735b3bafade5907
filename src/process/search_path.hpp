#pragma once
// The search path every child starts with. An application started from the
// desktop inherits a short PATH that lacks the folders of package managers,
// version managers and per-user installers, so the application's own PATH is
// extended by the usual tool folders. Computed afresh for every child: a tool
// folder created while the application runs is used from the next child on.

#include <filesystem>
#include <string>
#include <string_view>

#include "process/environment.hpp"

namespace quorvane_lib::process {

// The PATH value for a child (bytes, not necessarily UTF-8): the entries of
// the application's PATH exactly as they are, then each tool folder that is
// not already named. `etc` holds the system path files ("paths" and
// "paths.d"). Never fails; whatever cannot be read contributes nothing.
std::string search_path(const Environment& app, const std::filesystem::path& etc = "/etc");
std::string search_path();

// Whether two folder paths name the same folder by their components:
// repeated slashes, a trailing slash and inner "." components make no
// difference; ".." is not folded; otherwise bytes are compared.
bool same_path(std::string_view a, std::string_view b);

}  // namespace quorvane_lib::process
