/*
 * Turns one catalogue entry into the flat record the program lists. Members are read through
 * helpers that treat a missing or mistyped value as absent, so an incomplete entry still yields a
 * full record. The gaps are filled from the id's family, then from fixed defaults. NVIDIA entries
 * take a separate path for capabilities, description, pricing and access.
 */
#include "providers/records.hpp"

#include <optional>
#include <string>

#include "providers/family.hpp"
#include "providers/price.hpp"
#include "state/errors.hpp"

namespace quorvane_lib::providers {

namespace {

using nlohmann::json;

// The member `key` of an object, or null when either is missing.
const json& member(const json& value, std::string_view key) {
  // Static so that the returned reference stays valid. Null is not an object, so nested lookups
  // can be chained without checks between them.
  static const json none;
  if (!value.is_object()) return none;
  const auto found = value.find(key);
  return found == value.end() ? none : *found;
}

const std::string* text_member(const json& value, std::string_view key) {
  const auto& m = member(value, key);
  return m.is_string() ? &m.get_ref<const std::string&>() : nullptr;
}

bool holds_text(const json& list, std::string_view text) {
  if (!list.is_array()) return false;
  for (const auto& item : list) {
    if (item.is_string() && item.get_ref<const std::string&>() == text) return true;
  }
  return false;
}

// Accepts non-negative integers only; a float such as 8192.0 or a text counts as absent, while 0
// is kept as given.
std::optional<std::uint64_t> context_length(const json& entry) {
  const auto& value = member(entry, "context_length");
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

}  // namespace

std::string_view access(std::string_view provider, const json& pricing) {
  if (provider == "nvidia") return "developer";
  // Must precede the paid test, since zero prices are valid prices too. With prompt and completion
  // "0" but another charge of "0.01", this fails and the answer is "paid".
  if (free(pricing)) return "free";
  if (price(member(pricing, "prompt")) && price(member(pricing, "completion"))) return "paid";
  return "unknown";
}

json model_metadata(const json& entry, std::string_view provider, std::uint64_t verified_at) {
  const bool nvidia = provider == "nvidia";
  const std::string* id_text = text_member(entry, "id");
  const std::string id = id_text ? *id_text : std::string();
  const auto kind = family(id);

  const auto& parameters = member(entry, "supported_parameters");
  json capabilities = json::array();
  // The family's assumed flags apply to NVIDIA alone; for another provider a capability has to be
  // stated in the entry.
  if (holds_text(parameters, "tools") || (nvidia && kind && kind->tools)) capabilities.push_back("tools");
  if (holds_text(parameters, "reasoning") || (nvidia && kind && kind->reasoning)) capabilities.push_back("reasoning");
  if (holds_text(parameters, "response_format")) capabilities.push_back("structured");
  if (holds_text(member(member(entry, "architecture"), "input_modalities"), "image")) capabilities.push_back("vision");

  std::string description;
  // An empty description still counts as present and is kept; the stock text replaces only one
  // that is missing or not a string.
  if (const auto* text = text_member(entry, "description")) {
    description = *text;
  } else if (nvidia) {
    description = nvidia_description;
  }
  const std::string* name = text_member(entry, "name");
  json pricing = nvidia ? json::object() : member(entry, "pricing");

  json record = json::object();
  // Reads `pricing` before it is moved into the record further down.
  record["access"] = access(provider, pricing);
  record["capabilities"] = std::move(capabilities);
  // The entry's own figure wins, then the family's, then the general default for an id without a
  // family.
  record["context"] = context_length(entry).value_or(kind ? kind->context : default_context);
  record["description"] = std::move(description);
  record["family"] = kind ? std::string(kind->name) : std::string();
  record["id"] = id;
  record["name"] = name ? *name : id;
  record["pricing"] = std::move(pricing);
  record["provider"] = provider;
  record["verifiedAt"] = verified_at;
  return record;
}

json model_metadata(const json& entry, std::string_view provider) {
  return model_metadata(entry, provider, static_cast<std::uint64_t>(state::now()));
}

}  // namespace quorvane_lib::providers
