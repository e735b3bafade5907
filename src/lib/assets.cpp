/*
 * Turns a request path into a file of the embedded front end. The path is first resolved to a key
 * of the generated table, then that entry's slice of the compressed blob is unpacked. The resolved
 * key, not the path asked for, decides the media type and whether a policy goes along. Unpacked
 * content is not cached, so each lookup decompresses again, while the lookup map and the key list
 * are built once, on first use.
 */
#include "lib/assets.hpp"

#include <brotli/decode.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "base/ascii.hpp"
#include "base/try.hpp"
#include "base/url.hpp"
#include "base/utf8.hpp"
#include "config/shell_config.hpp"
#include "lib/asset_index.hpp"

namespace quorvane_lib::assets {
namespace {

using generated::AssetEntry;

// The map is never freed, so it stays usable while the process exits. Its keys are views into the
// generated table and copy no text.
const std::unordered_map<std::string_view, const AssetEntry*>& table() {
  static const auto* map = [] {
    auto* m = new std::unordered_map<std::string_view, const AssetEntry*>();
    m->reserve(generated::entry_count);
    for (std::size_t i = 0; i < generated::entry_count; ++i) {
      m->emplace(generated::entries[i].key, &generated::entries[i]);
    }
    return m;
  }();
  return *map;
}

const AssetEntry* find(const std::string& key) {
  const auto it = table().find(key);
  return it == table().end() ? nullptr : it->second;
}

std::expected<std::string, std::string> decompress(const AssetEntry& entry) {
  std::string out(entry.original_size, '\0');
  size_t size = out.size();
  // `size` goes in as the room in `out` and comes back as the bytes written; a count short of the
  // recorded size is refused like a decoder error.
  const auto result = BrotliDecoderDecompress(entry.size, quorvane_asset_blob + entry.offset, &size,
                                              reinterpret_cast<uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || size != entry.original_size) {
    return std::unexpected("asset could not be decompressed: " + std::string(entry.key));
  }
  return out;
}

}  // namespace

std::optional<std::string> resolve_key(std::string_view path) {
  // Only one slash is dropped, and before decoding, so "/" becomes empty and then "index.html",
  // while a trailing "%2F" survives as a slash of the name.
  if (path.ends_with('/')) path.remove_suffix(1);
  std::string decoded = base::utf8::lossy(base::url::percent_decode(path));
  if (decoded.empty()) {
    decoded = "index.html";
  } else if (decoded.front() == '/') {
    decoded.erase(0, 1);
  }
  // First match wins: "/settings" tries "/settings", "/settings.html", "/settings/index.html",
  // then "/index.html". A caller that needs the exact file must compare the returned key with its
  // path, as the fallback also counts as found.
  for (std::string candidate :
       {"/" + decoded, "/" + decoded + ".html", "/" + decoded + "/index.html", std::string("/index.html")}) {
    if (find(candidate)) return candidate;
  }
  return std::nullopt;
}

std::expected<Asset, std::string> lookup(std::string_view path) {
  auto key = resolve_key(path);
  if (!key) return std::unexpected("asset not found: " + std::string(path));
  const AssetEntry* entry = find(*key);
  QV_TRY(bytes, decompress(*entry));
  Asset asset{.key = *key, .bytes = std::move(*bytes), .mime = {}, .policy = std::nullopt};
  asset.mime = media_type(asset.key, asset.bytes);
  if (asset.key.ends_with(".html")) asset.policy = page_policy();
  return asset;
}

std::span<const std::string_view> keys() {
  static const auto* list = [] {
    auto* v = new std::vector<std::string_view>();
    for (std::size_t i = 0; i < generated::entry_count; ++i) v->push_back(generated::entries[i].key);
    return v;
  }();
  return *list;
}

std::span<const std::string_view> script_hashes() {
  return {generated::script_hash_data, generated::script_hash_count};
}

std::string page_policy() {
  std::string policy;
  for (std::string_view directive : quorvane_config::content_security_policy) {
    if (!policy.empty()) policy += "; ";
    policy += directive;
    // The hashes join the directive's own source list, each after a space, so they must be added
    // before the next directive's "; ".
    if (directive.starts_with("script-src")) {
      for (std::string_view hash : script_hashes()) {
        policy += ' ';
        policy += hash;
      }
    }
  }
  return policy;
}

std::string media_type(std::string_view key, std::string_view content) {
  static const std::unordered_map<std::string_view, std::string_view> by_extension{
      {"html", "text/html"},        {"js", "text/javascript"},    {"mjs", "text/javascript"}, {"css", "text/css"},
      {"json", "application/json"}, {"map", "application/json"},  {"svg", "image/svg+xml"},   {"png", "image/png"},
      {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},       {"gif", "image/gif"},       {"webp", "image/webp"},
      {"ico", "image/x-icon"},      {"woff", "font/woff"},        {"woff2", "font/woff2"},    {"ttf", "font/ttf"},
      {"otf", "font/otf"},          {"wasm", "application/wasm"}, {"txt", "text/plain"},
  };
  const auto slash = key.rfind('/');
  const auto dot = key.rfind('.');
  // A dot counts only after the last slash: in "/v1.2/readme" the dot is at 3 and the slash at 5,
  // so the name has no extension and its content decides.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    const auto it = by_extension.find(key.substr(dot + 1));
    if (it != by_extension.end()) return std::string(it->second);
  }
  // Unknown extension: text when the content is valid UTF-8 without NULs.
  if (content.find('\0') == std::string_view::npos && base::utf8::valid(content)) return "text/plain";
  return "application/octet-stream";
}

}  // namespace quorvane_lib::assets
