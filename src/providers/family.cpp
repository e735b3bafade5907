/*
 * Decides which provider names and model ids the program accepts, working on text alone and
 * keeping no state. A provider name maps to its endpoint by exact match. A model id is
 * lower-cased, refused if it holds a non-chat word, then split at its first slash so that the
 * vendor selects the rule and the assumed limits. The catalogue entry check is that same rule
 * applied to the entry's `id`.
 */
#include "providers/family.hpp"

#include <array>
#include <initializer_list>

#include "credentials/commands.hpp"

namespace quorvane_lib::providers {

namespace {

// Matched as plain substrings of the whole lower-cased id, on purpose: a
// chat model whose name merely contains one of them ("sparse", "eclipse")
// is left out too, which costs a listing rather than sending chat to a model
// that cannot take it.
constexpr std::array<std::string_view, 13> non_chat_words = {"embed",  "rerank",   "retriev", "guard", "safety",
                                                             "shield", "reward",   "clip",    "parse", "paligemma",
                                                             "kosmos", "florence", "deplot"};

// Changes only A to Z, whatever the locale; the bytes of multi-byte characters pass through
// unchanged.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool has_any(std::string_view text, std::initializer_list<std::string_view> words) {
  for (const auto word : words) {
    if (text.find(word) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

std::expected<std::string_view, std::string> base(std::string_view provider) {
  if (provider == "nvidia") return nvidia_base;
  if (provider == "openrouter") return openrouter_base;
  return std::unexpected(std::string(credentials::unsupported_provider_text));
}

std::optional<Family> family(std::string_view id) {
  const std::string lower = ascii_lower(id);
  const std::string_view all = lower;
  // Runs before the vendor rules so it overrides them: "meta-llama/llama-guard-3-8b" would pass as
  // a Llama, but "guard" rules it out.
  for (const auto word : non_chat_words) {
    if (all.find(word) != std::string_view::npos) return std::nullopt;
  }
  const auto slash = all.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto vendor = all.substr(0, slash);
  const auto rest = all.substr(slash + 1);
  // Searches the whole id, vendor included, while the `starts_with` tests below see only what
  // follows the slash. Both need lower-case words, since the id has been lowered.
  const auto contains = [all](std::initializer_list<std::string_view> words) { return has_any(all, words); };

  if (vendor == "nvidia") {
    // Looked for anywhere, not as a prefix: "nvidia/llama-3.1-nemotron-70b-instruct" is accepted,
    // with tools but without reasoning.
    if (!contains({"nemotron"})) return std::nullopt;
    return Family{"NVIDIA Nemotron", 131072, true, contains({"super", "ultra", "nano", "reasoning"})};
  }
  if (vendor == "openai") {
    if (!rest.starts_with("gpt")) return std::nullopt;
    const bool oss = contains({"gpt-oss"});
    return Family{"GPT", 131072, oss, oss};
  }
  if (vendor == "google") {
    if (!rest.starts_with("gemma")) return std::nullopt;
    return Family{"Gemma", contains({"gemma-3"}) ? 131072u : 8192u, false, false};
  }
  if (vendor == "meta" || vendor == "meta-llama") {
    if (!rest.starts_with("llama")) return std::nullopt;
    // "llama-3.1-8b-instruct" gets 131072 tokens and tools; "llama-3-8b-instruct" matches none of
    // these and gets 8192 without tools.
    const bool long_context = contains({"3.1", "3.2", "3.3", "llama-4"});
    return Family{"Meta Llama", long_context ? 131072u : 8192u, long_context && contains({"instruct"}), false};
  }
  if (vendor == "microsoft") return Family{"Microsoft", 16384, false, false};
  if (vendor == "moonshotai") return Family{"Kimi", 131072, true, contains({"thinking"})};
  if (vendor == "deepseek" || vendor == "deepseek-ai") {
    // The two flags are independent: "deepseek-r1" has reasoning without tools, "deepseek-v3.1"
    // has both.
    return Family{"DeepSeek", 131072, contains({"v3", "chat"}), contains({"r1", "v3.1", "v3.2"})};
  }
  return std::nullopt;
}

bool supported(const nlohmann::json& entry) {
  if (!entry.is_object()) return false;
  const auto id = entry.find("id");
  // The order matters: `get_ref` throws on a value that is not a string, so the type is tested
  // first.
  return id != entry.end() && id->is_string() && family(id->get_ref<const std::string&>()).has_value();
}

}  // namespace quorvane_lib::providers
