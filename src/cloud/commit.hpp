#pragma once
// Publishing a cloud workspace's staged changes: the front end packs them
// into one to nine commit parts and sends each here; the part is checked,
// approved by the user in a native dialog (one approval covers the whole
// series of parts), and forwarded to the GitHub service, whose status and
// answer come back unchanged.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/guarded.hpp"
#include "base/secret_string.hpp"
#include "command/command.hpp"
#include "platform/http.hpp"

namespace quorvane_lib::state {
struct Native;
}

namespace quorvane_lib::cloud {

inline constexpr std::string_view invalid_commit_text = "Invalid cloud commit request.";
inline constexpr std::string_view service_url_text =
    "Configure your HTTPS GitHub service URL in Settings to publish commits.";
inline constexpr std::string_view cancelled_text = "Commit cancelled.";
inline constexpr std::string_view url_changed_text =
    "The GitHub service URL changed while the commit was being confirmed. Commit again.";
inline constexpr std::string_view service_unreachable_text =
    "Could not reach the Quorvane service. Check your connection and try again.";
inline constexpr std::string_view confirm_title = "Publish commit";

inline constexpr std::uint32_t max_parts = 9;
inline constexpr std::size_t max_changes = 100;
inline constexpr std::size_t max_commit_body = 262'144;
inline constexpr std::size_t max_reply_body = 65'536;
inline constexpr std::int64_t series_lifetime_ms = 600'000;

struct Change {
  std::string path;
  std::optional<std::string> content;
  std::optional<std::string> mode;
  std::optional<bool> remove;  // the `delete` key
};

struct Commit {
  std::string repo;
  std::string branch;
  std::string parent;
  std::string message;
  std::vector<Change> changes;
};

// What a dialog's approval still covers: the next part of a split commit, on
// the commit the previous part created, until the deadline.
struct Series {
  std::string repo;
  std::string branch;
  std::string parent;
  std::uint32_t next = 0;
  std::uint32_t parts = 0;
  std::int64_t deadline = 0;  // Unix milliseconds

  bool operator==(const Series&) const = default;
};

struct Checked {
  Commit commit;
  std::string body;  // the serialised form sent to the service
};

// The strict reading of a request and every rule on it, in order; none when
// any fails.
std::optional<Checked> checked(const nlohmann::json& request, std::uint32_t part, std::uint32_t parts);

// The message rule, on a cleaned copy (control characters out, the
// white-space set trimmed): 1 to 500 characters, no trailer line.
bool commit_message_ok(std::string_view message);

// Each change of a commit against the paths seen before it in the commit.
bool change_ok(const Change& change, std::vector<std::string>& seen);

std::string confirmation(const Commit& commit, std::uint32_t parts);

bool series_allows(const std::optional<Series>& series, const Commit& commit, std::uint32_t part, std::uint32_t parts,
                   std::int64_t now);

std::optional<Series> series_after(const std::optional<Series>& previous, const Commit& commit, std::uint32_t part,
                                   std::uint32_t parts, std::uint16_t status, const nlohmann::json& body,
                                   std::int64_t now);

// The one series of the process, empty at start and never stored. A lock
// that another task left poisoned is used as it is: the value is only ever
// replaced whole.
base::Guarded<std::optional<Series>>::Guard recorded();

// The service's answer as handed back: null without a body, when it does not
// parse, or when its text holds the token.
nlohmann::json answer_body(const std::optional<std::string>& body, const base::SecretString& token);

struct Published {
  std::uint16_t status = 0;
  nlohmann::json body;
};

// The POST of one serialised part to "<service>/api/cloud/commit".
asio::awaitable<std::expected<Published, std::string>> publish(platform::http::Client& client, std::string_view service,
                                                               std::string body, const base::SecretString& token);

using Clock = std::function<std::int64_t()>;

// The command's body after its arguments.
asio::awaitable<command::Result> commit_part(command::Context& context, state::Native& native,
                                             const nlohmann::json& request, std::uint32_t part, std::uint32_t parts,
                                             Clock now);

}  // namespace quorvane_lib::cloud
