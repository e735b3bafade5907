#pragma once
// A provider's live model catalogue: fetched with the user's own key, then
// turned into `ModelRecord`s (`models_list`) or counted (`provider_test`).
// Nothing is cached and nothing is retried: each call fetches afresh.

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "credentials/secret.hpp"
#include "platform/http.hpp"

namespace quorvane_lib::providers {

inline constexpr std::string_view no_key_text = "Connect this provider in Settings first.";
inline constexpr std::string_view unreachable_text =
    "Could not reach the provider's model catalog. Check your connection.";
inline constexpr std::string_view invalid_catalog_text = "Invalid provider catalog response.";
inline constexpr std::string_view list_missing_text = "Model list missing";

// The largest catalogue body read (the services' own are a few megabytes).
inline constexpr std::size_t catalog_body_cap = std::size_t{32} << 20;
// Catalogue values nest a few levels; a reply nested deeper than this is not
// a catalogue, and copying or writing out such a value would recurse as deep.
inline constexpr std::size_t catalog_max_depth = 64;

// "Model catalog returned HTTP <status>. Check credentials and provider availability."
std::string status_text(std::uint16_t status);

// A catalogue body as JSON, or "Invalid provider catalog response." for text
// that is not one JSON value or nests deeper than `catalog_max_depth`.
std::expected<nlohmann::json, std::string> parse_catalog(std::string_view body);

// Fetches `<base>/models` with the provider's key (read through `secrets` on
// the blocking pool; wiped when done) and answers the parsed reply.
asio::awaitable<std::expected<nlohmann::json, std::string>> catalog(std::string provider,
                                                                    platform::http::Client& client,
                                                                    credentials::SecretStore& secrets,
                                                                    asio::thread_pool& blocking);

using Clock = std::function<std::int64_t()>;

// The records of the reply's supported entries, in catalogue order, each
// stamped by `clock` when it is built; "Model list missing" when `data` is
// not an array.
std::expected<nlohmann::json, std::string> list_models(const nlohmann::json& reply, std::string_view provider,
                                                       const Clock& clock);

// How many entries of `data` are supported; 0 when `data` is not an array.
std::size_t count_models(const nlohmann::json& reply);

// The two commands' work.
asio::awaitable<std::expected<nlohmann::json, std::string>> models_list(std::string provider,
                                                                        platform::http::Client& client,
                                                                        credentials::SecretStore& secrets,
                                                                        asio::thread_pool& blocking);
// {"models": count, "ok": true}, in this order.
asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> provider_test(std::string provider,
                                                                                  platform::http::Client& client,
                                                                                  credentials::SecretStore& secrets,
                                                                                  asio::thread_pool& blocking);

}  // namespace quorvane_lib::providers
