#pragma once
// The browser sign-in: GitHub's authorization-code flow with PKCE, the
// browser sent to GitHub and brought back to a listener of our own on the
// loopback addresses, the code exchanged through the GitHub service (which
// holds the App's secret), the tokens stored. One at a time, cancellable,
// over after 300 seconds.

#include <asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/shell.hpp"
#include "state/native.hpp"

namespace quorvane_lib::github_oauth {

inline constexpr std::string_view no_client_id_text = "Set the GitHub App client ID in Settings first.";
inline constexpr std::string_view no_service_text =
    "Configure your HTTPS Cloudflare GitHub service URL in Settings first.";
inline constexpr std::string_view already_open_text =
    "A GitHub sign-in is already open. Cancel it before starting another.";
inline constexpr std::string_view no_browser_text =
    "Could not open your browser. Check your default browser and retry.";
inline constexpr std::string_view cancelled_text = "GitHub sign-in cancelled. The callback port has been closed.";
inline constexpr std::string_view timed_out_text =
    "GitHub sign-in timed out. The callback port has been closed. Try again.";
inline constexpr std::string_view exchange_unreachable_text =
    "GitHub token exchange could not complete. Reconnect to start a fresh authorization.";
inline constexpr std::string_view exchange_refused_text =
    "GitHub token exchange failed. Check your App configuration and reconnect.";
inline constexpr std::string_view exchange_not_json_text = "GitHub returned an invalid token response.";
inline constexpr std::string_view exchange_no_token_text =
    "GitHub rejected the authorization. Check the Cloudflare service and registered callback URL, then reconnect.";

// The flow's time limits.
struct SignInLimits {
  std::chrono::milliseconds wait{std::chrono::seconds(300)};
  std::chrono::milliseconds read{std::chrono::seconds(5)};
  std::chrono::milliseconds write{std::chrono::seconds(3)};
  std::chrono::milliseconds exchange{std::chrono::seconds(20)};
};

// Empties `sign_in` when the flow ends, whatever the outcome (a poisoned
// slot is left as it is).
class FlowGuard {
 public:
  explicit FlowGuard(state::Native& native) : native_(&native) {}
  FlowGuard(const FlowGuard&) = delete;
  FlowGuard& operator=(const FlowGuard&) = delete;
  ~FlowGuard();

 private:
  state::Native* native_;
};

// Stores the exchange's token reply (and clears the push grants); its
// failure text is the sign-in's answer. Called under the `token_refresh`
// permit, and only while the sign-in is still open.
using StoreTokens = std::function<std::expected<void, std::string>(const nlohmann::json& reply)>;

// The whole sign-in: {"status": "connected"} or the failure text. The
// browser opens through `shell.open_url`; the listeners take
// `native.sign_in_port`.
asio::awaitable<std::expected<nlohmann::json, std::string>> github_oauth_connect(state::Native& native,
                                                                                 const platform::Shell& shell,
                                                                                 StoreTokens store,
                                                                                 SignInLimits limits = {});

}  // namespace quorvane_lib::github_oauth
