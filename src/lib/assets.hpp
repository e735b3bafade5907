#pragma once
// The embedded front end: lookup of a request path, decompression and the
// content security policy each page is served with.

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorvane_lib::assets {

struct Asset {
  std::string key;                    // the table key that was found
  std::string bytes;                  // decompressed content
  std::string mime;                   // media type
  std::optional<std::string> policy;  // Content-Security-Policy, for pages only
};

// Answers a request path with a file of the table; a path that names no file
// falls back to the page, so every lookup of this table finds something.
std::expected<Asset, std::string> lookup(std::string_view path);

// The key a request path resolves to, without decompressing anything.
std::optional<std::string> resolve_key(std::string_view path);

// Every key of the table, in byte order.
std::span<const std::string_view> keys();

// The CSP sources of the built script files, in byte order.
std::span<const std::string_view> script_hashes();

// The configured policy with script-src extended by the script hashes.
std::string page_policy();

// Media type by extension (and a sniff of the content for unknown ones).
std::string media_type(std::string_view key, std::string_view content);

}  // namespace quorvane_lib::assets
