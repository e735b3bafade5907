#pragma once
// The table the build generates from the front end's output (see
// tools/pack_assets.cpp): keys with their place in the compressed blob.

#include <cstddef>
#include <string_view>

namespace quorvane_lib::assets::generated {

struct AssetEntry {
  std::string_view key;       // "/index.html", "/assets/index-….js", …
  std::size_t offset;         // into the blob
  std::size_t size;           // compressed bytes
  std::size_t original_size;  // bytes after decompression
};

extern const AssetEntry entries[];
extern const std::size_t entry_count;
extern const std::string_view script_hash_data[];
extern const std::size_t script_hash_count;

}  // namespace quorvane_lib::assets::generated

extern "C" const unsigned char quorvane_asset_blob[];
extern "C" const unsigned char quorvane_asset_blob_end[];
