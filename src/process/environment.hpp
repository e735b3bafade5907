#pragma once
// The environments children start with: a snapshot type for the
// application's own variables, the locale rule, and the cleared environment
// of a development command.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane_lib::process {

// Environment variables as the operating system holds them: names and values
// are bytes, not necessarily UTF-8. Keeps the order it was built in; a name
// appears at most once.
class Environment {
 public:
  Environment() = default;
  Environment(std::initializer_list<std::pair<std::string, std::string>> entries);

  // The application's own environment, read now.
  static Environment current();

  // The value of a variable; set to an empty value counts as set.
  std::optional<std::string_view> get(std::string_view name) const;
  // Replaces the value in place, or appends the variable.
  void set(std::string_view name, std::string_view value);
  void unset(std::string_view name);
  // Overwrites every value with zeros and forgets them all: for an
  // environment that carried a credential to a child.
  void wipe() noexcept;

  const std::vector<std::pair<std::string, std::string>>& entries() const noexcept { return entries_; }
  // "NAME=value" texts, the form exec takes.
  std::vector<std::string> strings() const;

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// The locale a child must be given because the application's environment
// names none (LC_ALL, LC_CTYPE and LANG all unset or empty): "en_US.UTF-8".
// Nothing when one of them is set to a non-empty value.
std::optional<std::string> default_lang(const Environment& app);
std::optional<std::string> default_lang();

// The variables a development command may see of the application's
// environment, in the order they are passed on.
inline constexpr std::string_view pass_through_variables[] = {"HOME",  "USERPROFILE", "SystemRoot", "TEMP",
                                                              "TMP",   "LANG",        "LC_ALL",     "LC_CTYPE",
                                                              "SHELL", "CARGO_HOME",  "RUSTUP_HOME"};

// The complete environment of a development command: the pass-through
// variables that are set in `app` (also when empty), PATH from the search
// path, and LANG from `default_lang` when it answers. Nothing else of the
// application's environment reaches the command. `etc` is the folder that
// holds the system path files.
Environment run_environment(const Environment& app, const std::filesystem::path& etc = "/etc");

}  // namespace quorvane_lib::process
