#pragma once
// The device-flow sign-in: GitHub shows the user a short code to type on
// its verification page while the program polls GitHub's token endpoint.
// The whole state of the flow (the device code included) stays in
// `Native::device`; the page sees only the code to show and the poll status.
// The decisions are pure functions of the state and the clock; the commands
// around them only lock, send and store.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "credentials/secret.hpp"
#include "state/native.hpp"

namespace quorvane_lib::github {

inline constexpr std::string_view configure_client_id_text =
    "Configure a registered GitHub App client ID in Settings. Enable its device flow.";
inline constexpr std::string_view start_failed_text = "Could not start GitHub authorization.";
inline constexpr std::string_view device_rejected_text =
    "GitHub rejected the App client ID or device flow is disabled.";
inline constexpr std::string_view start_first_text = "Start GitHub authorization first";
inline constexpr std::string_view code_expired_text = "GitHub code expired. Start again.";
inline constexpr std::string_view device_code_missing_text = "Device code missing";
inline constexpr std::string_view poll_failed_text = "GitHub authorization request failed.";

inline constexpr std::uint64_t default_interval_s = 5;
// The longest wait between two polls, whatever interval GitHub asks for: a
// huge one would otherwise hold every poll back for good, while the code's
// own lifetime still ends the flow.
inline constexpr std::uint64_t longest_interval_s = 60;
inline constexpr std::uint64_t default_lifetime_s = 900;

// The state of a flow whose device-code reply `reply` arrived at `now`: the
// reply with started, sessionOnly and nextPoll added.
nlohmann::json device_state(nlohmann::json reply, bool session_only, std::int64_t now);

// The DeviceCode answer: expires_in, interval, user_code, verification_uri
// of the reply (null when absent); never the device code.
nlohmann::json device_code_answer(const nlohmann::json& reply);

// What a poll at `now` does with the flow in `slot` (whose lock the caller
// holds); `send` has moved nextPoll forward by one interval already, and
// `flow` is the copy the request is made from.
struct PollStep {
  enum Kind { not_started, expired, too_early, send } kind;
  nlohmann::json flow;
};
PollStep poll_step(std::optional<nlohmann::json>& slot, std::int64_t now);

// Whether `slot` still holds the flow `flow` was copied from.
bool same_flow(const std::optional<nlohmann::json>& slot, const nlohmann::json& flow);

// What GitHub's refusal `code` does to the flow in `slot` at `now`:
// "slow_down" adds five seconds to the interval and waits that long (never
// longer than `longest_interval_s`, like every wait between polls);
// "access_denied" and "expired_token" end the flow; any other leaves it.
void after_refusal(std::optional<nlohmann::json>& slot, std::string_view code, std::int64_t now);

// The commands. Both reach GitHub's web host without authorization.
asio::awaitable<std::expected<nlohmann::json, std::string>> github_device_start(state::Native& native,
                                                                                bool session_only);
asio::awaitable<std::expected<nlohmann::json, std::string>> github_device_poll(state::Native& native,
                                                                               credentials::SecretStore& secrets);

}  // namespace quorvane_lib::github
