#pragma once
// The two model services and the chat-model families the program supports.
// Both rules read only the text they are given, so the catalogue listing, the
// chat request's model check and their tests share them unchanged.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorvane_lib::providers {

// The services' public API endpoints (no trailing "/").
inline constexpr std::string_view nvidia_base = "https://integrate.api.nvidia.com/v1";
inline constexpr std::string_view openrouter_base = "https://openrouter.ai/api/v1";

// The base endpoint of "nvidia" or "openrouter" (exact spelling), else
// "Unsupported provider".
std::expected<std::string_view, std::string> base(std::string_view provider);

struct Family {
  std::string_view name;
  std::uint64_t context = 0;  // tokens, when the catalogue gives none
  bool tools = false;         // assumed tool calling (NVIDIA's catalogue does not say)
  bool reasoning = false;     // assumed reasoning model (likewise)

  friend bool operator==(const Family&, const Family&) = default;
};

// The family of a model id, or none: ids naming a non-chat model (embedding,
// reranking, guard, vision-parsing and similar words anywhere in the id,
// ASCII letter case ignored) and vendors outside the table have none.
std::optional<Family> family(std::string_view id);

// A catalogue entry whose `id` is text with a family.
bool supported(const nlohmann::json& entry);

}  // namespace quorvane_lib::providers
