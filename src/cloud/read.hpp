#pragma once
// The cloud workspace's reads of GitHub content: one validated GET on the
// REST API as the signed-in user (two or three for a tree named by its
// commit), a capped body, and one small record or one fixed sentence. The
// front end keeps the tree and the staged changes itself; it reads GitHub
// only through here.

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/secret_string.hpp"
#include "command/answer.hpp"
#include "command/command.hpp"
#include "platform/http.hpp"

namespace quorvane_lib::state {
struct Native;
}

namespace quorvane_lib::cloud {

inline constexpr std::string_view invalid_read_text = "Invalid cloud read request.";
inline constexpr std::string_view sign_in_text = "Sign in to GitHub first.";
inline constexpr std::string_view unreachable_text =
    "GitHub could not be reached. Check your connection and try again.";

inline constexpr std::size_t small_cap = 1'048'576;
inline constexpr std::size_t tree_cap = 16'777'216;
inline constexpr std::size_t blob_cap = 1'500'000;
inline constexpr std::uint64_t blob_size_limit = 1'000'000;
inline constexpr std::chrono::seconds request_timeout{60};

// "owner/name" as GitHub spells repositories: at most 140 bytes; the owner
// starts with a letter or digit; both parts of letters, digits, "-", "."
// and "_"; the name neither "." nor "..".
bool valid_repo(std::string_view repo);

// Exactly 40 characters 0-9 a-f.
bool commit_id(std::string_view text);

enum class ReadKind { repo, ref, tree, blob };

struct Request {
  std::string repo;
  ReadKind kind = ReadKind::repo;
  std::string value;  // the id; empty for a repository

  // The kind's rule for the id, then the repository's; nothing is escaped
  // later, so only bytes that need no escaping pass.
  static std::expected<Request, std::string> make(std::string_view repo, std::string_view kind,
                                                  const std::optional<std::string>& id);
  std::string url(std::string_view base) const;
  std::size_t cap() const;
};

std::string tree_url(std::string_view base, std::string_view repo, std::string_view tree);

// A token failure as the cloud workspace shows it: the texts that mean the
// sign-in is gone become one sentence.
std::string lost_sign_in(std::string_view error);

// What one GET yields: the body only for a 200 whose body fitted the cap.
struct GithubReply {
  std::uint16_t status = 0;
  std::optional<std::uint64_t> remaining;
  std::optional<std::string> body;
};

// GitHub's remaining request count from x-ratelimit-remaining, or none.
std::optional<std::uint64_t> remaining(const platform::http::Response& head);
std::optional<std::uint64_t> remaining_value(std::string_view header);

// The tree id of a commit reply, or none.
std::optional<std::string> commit_tree(const GithubReply& reply);

// The answer record for a reply, or the sentence. A tree comes as JSON text
// written while its reply is read, in one pass, without building the reply.
command::Result read_result(ReadKind kind, std::string_view repo, const GithubReply& reply);

// The tree reply's entries without protected paths, with `remaining`, as
// the listing's JSON text; none when the body is not a tree.
std::optional<std::string> listing(std::string_view body, std::optional<std::uint64_t> remaining);

// The signed-in user's token, its failure texts mapped by `lost_sign_in`.
asio::awaitable<std::expected<base::SecretString, std::string>> user_token(command::Context& context,
                                                                           state::Native& native);

// One GET with the REST headers, 60 s, and the body read up to `cap` (never
// read unless the status is 200).
asio::awaitable<std::expected<GithubReply, std::string>> get(platform::http::Client& client,
                                                             const base::SecretString& token, std::string url,
                                                             std::size_t cap);

// The command's body after its arguments: the request checked before any
// token or network use, the reads, the answer.
asio::awaitable<command::Result> fetch(command::Context& context, state::Native& native, std::string_view repo,
                                       std::string_view kind, const std::optional<std::string>& id);

}  // namespace quorvane_lib::cloud
