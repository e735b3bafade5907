#pragma once
// The path rules of the workspace: which names are never touched (secrets,
// version control, build output), and the one check that turns a relative
// path from a tool or the explorer into a path inside the workspace root.
// Plain functions without state; the root is always an absolute, canonical
// folder path handed in by the caller.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane_lib::workspace {

inline constexpr std::string_view boundary_text = "Protected path or workspace boundary violation.";
inline constexpr std::string_view invalid_path_text = "Invalid file path.";
inline constexpr std::string_view escape_text = "Symlink escapes workspace.";
inline constexpr std::string_view symlink_text = "Symlink paths are not supported for file operations.";

// One component of a path as a path parser sees it.
struct Component {
  enum class Kind { root, current, parent, name };
  Kind kind;
  std::string_view text;  // "/" for the root, "." for the current folder, ".." for the parent

  bool operator==(const Component&) const = default;
};

// Splits `path` at "/": a leading "/" is a root component, a leading "." a
// current-folder component, ".." a parent component wherever it stands.
// Repeated separators, a trailing separator and "." components after the
// first are dropped. (std::filesystem::path keeps inner "." and a trailing
// empty element, so it cannot be used for these comparisons.)
std::vector<Component> components(std::string_view path);

// Whether `path` ends in a separator after at least one component (it then
// names a folder).
bool names_folder(std::string_view path);

// Component-wise equality and prefix tests over `components`.
bool same_path(std::string_view a, std::string_view b);
bool within(const std::filesystem::path& root, const std::filesystem::path& path);

// True when a component of `path` is a protected name: one of the fixed
// names of secrets, version control and build output or of files holding
// only private keys or stored credentials (id_rsa, .netrc, …), a name
// beginning with ".env." or ".dev.vars.", or one ending with ".pem", ".key",
// ".p12" or ".pfx"; compared in the form `comparable_name` gives. (`protected`
// itself is a C++ keyword.)
bool protected_path(std::string_view path);

// A name as the protected-name rule compares it: folded (`fold_name`),
// every default-ignorable code point (zero-width and other characters drawn
// as nothing) dropped, then trailing spaces, dots and tildes dropped.
std::string comparable_name(std::string_view name);

// The lower-case form under which names are compared with the protected
// names: invalid UTF-8 replaced by U+FFFD, then every character that lower-
// cases to an ASCII letter lower-cased. The only character outside ASCII
// with such a lower case is U+212A KELVIN SIGN, so this agrees with a full
// Unicode lower-casing for every comparison with an ASCII name.
std::string fold_name(std::string_view name);

// Turns a workspace-relative text into the absolute path `root` / `relative`
// (the text joined exactly as given), or refuses it: a backslash or NUL, an
// absolute or ".." component or a protected name; no existing ancestor; an
// existing ancestor resolving outside the root; a symbolic link anywhere on
// the path inside the root.
std::expected<std::filesystem::path, std::string> safe_path(const std::filesystem::path& root,
                                                            std::string_view relative);

}  // namespace quorvane_lib::workspace
