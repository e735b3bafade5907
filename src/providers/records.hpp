#pragma once
// The `ModelRecord` of a catalogue entry: the one description of a model the
// front end lists, routes by and shows. Built as an untyped JSON object, so
// its keys come out in byte order.

#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorvane_lib::providers {

inline constexpr std::string_view nvidia_description =
    "NVIDIA hosted model. Developer eligibility, quotas, and terms apply.";
inline constexpr std::uint64_t default_context = 8192;

// "developer" for NVIDIA; for OpenRouter "free", "paid" (both halves carry a
// usable price) or "unknown", from the entry's own `pricing`.
std::string_view access(std::string_view provider, const nlohmann::json& pricing);

// The record of `entry` (any JSON value; members of the wrong type are read
// as missing) for `provider`, stamped `verified_at` (Unix milliseconds).
nlohmann::json model_metadata(const nlohmann::json& entry, std::string_view provider, std::uint64_t verified_at);

// The same, stamped with the clock now.
nlohmann::json model_metadata(const nlohmann::json& entry, std::string_view provider);

}  // namespace quorvane_lib::providers
