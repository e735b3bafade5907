/*
 * Publishes a commit to the service in one or more parts, under an approval that can cover a whole
 * series. commit_part() drives it: the request is copied into a Commit, checked and serialised
 * again, then compared with the recorded Series; without a match the user is asked. Then come the
 * token and the POST, and the reply decides which part the approval covers next. The Series is one
 * process-wide slot behind a lock, which is not held while waiting. Failures here come back as
 * texts, a refusal by the service as its status and body.
 */
#include "cloud/commit.hpp"

#include <algorithm>
#include <span>
#include <utility>

#include "base/ascii.hpp"
#include "base/json.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "cloud/read.hpp"
#include "git/push.hpp"
#include "platform/shell.hpp"
#include "state/native.hpp"
#include "state/service_url.hpp"
#include "state/settings.hpp"
#include "workspace/paths.hpp"

namespace quorvane_lib::cloud {

namespace http = platform::http;
using nlohmann::json;

namespace {

// ---- reading the request ---------------------------------------------------

const std::string* required_text(const json& object, std::string_view key) {
  // The pointer returned leads into the request itself, so it holds only while that JSON lives
  // unchanged. Null stands for both a missing key and a value of another type.
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// An optional key: absent or null is absent; otherwise it must be a text.
bool optional_text(const json& object, std::string_view key, std::optional<std::string>& out) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Copies the known keys out of the request and gives none at the first one that is missing or of
// the wrong type. Only types are judged here; the values are left to checked().
std::optional<Commit> read_commit(const json& request) {
  if (!request.is_object()) return std::nullopt;
  Commit commit;
  const auto* repo = required_text(request, "repo");
  const auto* branch = required_text(request, "branch");
  const auto* parent = required_text(request, "parent");
  const auto* message = required_text(request, "message");
  const auto changes = request.find("changes");
  if (!repo || !branch || !parent || !message || changes == request.end() || !changes->is_array()) return std::nullopt;
  commit.repo = *repo;
  commit.branch = *branch;
  commit.parent = *parent;
  commit.message = *message;
  commit.changes.reserve(changes->size());
  for (const auto& item : *changes) {
    if (!item.is_object()) return std::nullopt;
    Change change;
    const auto* path = required_text(item, "path");
    if (!path) return std::nullopt;
    change.path = *path;
    if (!optional_text(item, "content", change.content) || !optional_text(item, "mode", change.mode)) {
      return std::nullopt;
    }
    // An explicit false is kept apart from an absent key, because shape_ok() asks whether the key
    // was given at all.
    if (const auto remove = item.find("delete"); remove != item.end() && !remove->is_null()) {
      if (!remove->is_boolean()) return std::nullopt;
      change.remove = remove->get<bool>();
    }
    commit.changes.push_back(std::move(change));
  }
  return commit;
}

// Writes the body from the Commit instead of passing the request on, so keys that read_commit()
// does not know never reach the service. The ordered type keeps the keys as inserted here, and
// invalid UTF-8 is replaced where dump() would otherwise throw.
std::string serialised(const Commit& commit) {
  nlohmann::ordered_json changes = nlohmann::ordered_json::array();
  for (const auto& change : commit.changes) {
    nlohmann::ordered_json c;
    c["path"] = change.path;
    if (change.content) c["content"] = *change.content;
    if (change.mode) c["mode"] = *change.mode;
    if (change.remove) c["delete"] = *change.remove;
    changes.push_back(std::move(c));
  }
  nlohmann::ordered_json body;
  body["repo"] = commit.repo;
  body["branch"] = commit.branch;
  body["parent"] = commit.parent;
  body["message"] = commit.message;
  body["changes"] = std::move(changes);
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// ---- the message rule ------------------------------------------------------

std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto decoded = base::utf8::decode_at(text, i);
    out.push_back(decoded ? decoded->code_point : U'\uFFFD');
    // A byte that starts no valid character counts as one U+FFFD and moves on by one, so the loop
    // ends on malformed text too.
    i += decoded ? decoded->length : 1;
  }
  return out;
}

// Unicode's White_Space without U+0085, and U+FEFF: the set the front end's
// message cleaning trims with too.
bool trimmed(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

// The line feed, 0x0A, is left out on purpose of the ranges: commit_message_ok() needs it to tell
// the message's lines apart.
bool control(char32_t c) { return c <= 0x09 || (c >= 0x0B && c <= 0x1F) || c == 0x7F; }

bool trailer_letter(char32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-'; }

char32_t lower(char32_t c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

// "Signed-off-by:", "Co-authored-by :": a line Git and GitHub read as a
// trailer, which would credit someone the user never named.
bool trailer(std::span<const char32_t> line) {
  std::size_t i = 0;
  while (i < line.size() && trimmed(line[i])) ++i;
  const std::size_t start = i;
  while (i < line.size() && trailer_letter(line[i])) ++i;
  const std::size_t run = i - start;
  // Four letters are the least that can hold a name before "-by", and the bound also keeps the
  // three look-backs below inside the line. "-by:" has a run of 3 and is no trailer, "x-by:" has 4
  // and is one.
  if (run < 4) return false;
  if (line[i - 3] != '-' || lower(line[i - 2]) != 'b' || lower(line[i - 1]) != 'y') return false;
  while (i < line.size() && line[i] == ' ') ++i;
  return i < line.size() && line[i] == ':';
}

// ---- the change rule -------------------------------------------------------

bool shape_ok(const Change& change) {
  // Two shapes pass: content with an optional file mode, or a deletion with neither. Beside
  // content even a false `remove` is refused, since the test is for presence, and a false `remove`
  // alone fails because it asks for nothing.
  if (change.mode) {
    return (*change.mode == "100644" || *change.mode == "100755") && change.content && !change.remove;
  }
  if (change.content) return !change.remove;
  return change.remove == true;
}

// The service refuses to touch what runs on GitHub's side: workflows and
// actions, whatever the letter case (folded as the protected-name rule folds).
bool automation_path(std::string_view path) {
  const std::string folded = workspace::fold_name(path);
  // The directories themselves are matched whole and their contents by a prefix with its slash, so
  // a sibling such as ".github/workflows-old/x" is not caught by this rule.
  if (folded == ".github" || folded == ".github/workflows" || folded == ".github/actions") return true;
  return folded.starts_with(".github/workflows/") || folded.starts_with(".github/actions/");
}

}  // namespace

bool commit_message_ok(std::string_view message) {
  // Control characters go first, then the blanks at both ends, and only the rest is measured, in
  // code points rather than bytes. A message of nothing but blanks is therefore empty and refused,
  // while 500 two-byte letters still pass. The cleaned form serves this check alone; the message
  // itself is not changed.
  std::vector<char32_t> text;
  for (const char32_t c : code_points(message)) {
    if (!control(c)) text.push_back(c);
  }
  auto first = text.begin();
  auto last = text.end();
  while (first != last && trimmed(*first)) ++first;
  while (last != first && trimmed(*(last - 1))) --last;
  const std::span<const char32_t> cleaned(first, last);
  if (cleaned.empty() || cleaned.size() > 500) return false;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= cleaned.size(); ++i) {
    // The loop runs one step past the last character, so that the final line, which has no line
    // feed after it, is tested as well.
    if (i == cleaned.size() || cleaned[i] == '\n') {
      if (trailer(cleaned.subspan(start, i - start))) return false;
      start = i + 1;
    }
  }
  return true;
}

// Accepts a change only if its path is relative, plain and new to this commit. `seen` gathers the
// accepted paths, so one list must serve all changes of a commit and start empty. Duplicates are
// compared by exact bytes.
bool change_ok(const Change& change, std::vector<std::string>& seen) {
  if (!shape_ok(change)) return false;
  const std::string& path = change.path;
  const auto points = code_points(path);
  if (points.size() > 1000) return false;
  for (const char32_t c : points) {
    if (c == '\\' || c < 0x20 || c == 0x7F) return false;
  }
  if (path.empty() || path.front() == '/') return false;
  // A drive prefix such as "C:" would make the path absolute, or relative to a drive, on Windows.
  if (path.size() >= 2 && base::ascii::is_alpha(path[0]) && path[1] == ':') return false;
  std::size_t start = 0;
  while (true) {
    const auto slash = path.find('/', start);
    const std::string_view segment =
        std::string_view(path).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // An empty segment covers both a doubled slash, as in "a//b", and one at the end, as in "a/".
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (workspace::protected_path(path)) return false;
  if (automation_path(path)) return false;
  if (std::find(seen.begin(), seen.end(), path) != seen.end()) return false;
  seen.push_back(path);
  return true;
}

std::optional<Checked> checked(const json& request, std::uint32_t part, std::uint32_t parts) {
  auto commit = read_commit(request);
  if (!commit) return std::nullopt;
  // Parts count from 1. With `parts` at 0 no number fits, since `part` must be at least 1 and at
  // most 0.
  if (parts > max_parts || part < 1 || part > parts) return std::nullopt;
  if (!valid_repo(commit->repo)) return std::nullopt;
  if (!git::feature_branch(commit->branch)) return std::nullopt;
  if (!commit_id(commit->parent)) return std::nullopt;
  if (!commit_message_ok(commit->message)) return std::nullopt;
  if (commit->changes.empty() || commit->changes.size() > max_changes) return std::nullopt;
  std::vector<std::string> seen;
  for (const auto& change : commit->changes) {
    if (!change_ok(change, seen)) return std::nullopt;
  }
  auto body = serialised(*commit);
  // The limit applies to the serialised bytes, where JSON escapes and keys count too, so it can be
  // tested only after the body is built.
  if (body.size() > max_commit_body) return std::nullopt;
  return Checked{std::move(*commit), std::move(body)};
}

std::string confirmation(const Commit& commit, std::uint32_t parts) {
  std::string text = "Commit " + std::to_string(commit.changes.size()) + " file(s) to " + commit.repo + " on branch " +
                     commit.branch + "? This publishes the changes to GitHub.";
  if (parts > 1) {
    text += " The commit is sent in " + std::to_string(parts) + " parts; this approval covers all of them.";
  }
  return text;
}

// A part goes out without a new question only if it continues the recorded series exactly: same
// repository, branch and part count, the expected number, and as its parent the commit the
// previous part created. The deadline itself is already too late.
bool series_allows(const std::optional<Series>& series, const Commit& commit, std::uint32_t part, std::uint32_t parts,
                   std::int64_t now) {
  return series && series->repo == commit.repo && series->branch == commit.branch && series->parent == commit.parent &&
         series->next == part && series->parts == parts && now < series->deadline;
}

// Works out what the approval covers after a reply. If part 1 of 3 succeeds, the result expects
// part 2 of 3 with the new commit as parent and a fresh deadline counted from `now`; after part 3
// of 3 there is none.
std::optional<Series> series_after(const std::optional<Series>& previous, const Commit& commit, std::uint32_t part,
                                   std::uint32_t parts, std::uint16_t status, const json& body, std::int64_t now) {
  // A part that failed may be sent again under the same approval.
  if (status != 200) return previous;
  const json* created = nullptr;
  if (body.is_object()) {
    const auto it = body.find("commit");
    if (it != body.end() && it->is_string()) created = &*it;
  }
  // Without a usable commit id the next part's parent could not be checked, so the series ends
  // even though the status was 200.
  if (!created || !commit_id(created->get_ref<const std::string&>()) || part >= parts) return std::nullopt;
  return Series{commit.repo, commit.branch, created->get<std::string>(), part + 1, parts, now + series_lifetime_ms};
}

// The guard holds the lock for as long as it lives: to the end of the block when named, to the end
// of the statement in `*recorded() = ...`. A second call while a guard is alive in the same thread
// must be avoided.
base::Guarded<std::optional<Series>>::Guard recorded() {
  static base::Guarded<std::optional<Series>> series;
  return series.lock_even_if_poisoned();
}

json answer_body(const std::optional<std::string>& body, const base::SecretString& token) {
  // Null stands for a body that was not read, is not JSON or repeats the token; the caller still
  // has the status to go by.
  if (!body) return nullptr;
  auto parsed = base::parse_outside_json(*body);
  if (!parsed) return nullptr;
  json value = std::move(*parsed);
  // The service never needs to repeat the token; an answer that does is not
  // handed to the page, where it could be shown or kept.
  const std::string text = value.dump(-1, ' ', false, json::error_handler_t::replace);
  if (!token.view().empty() && text.find(token.view()) != std::string::npos) return nullptr;
  return value;
}

// `service` and `token` are only referred to, so the caller must keep both alive until the
// awaitable has finished. The error is for a request that got no response; any HTTP status,
// refusals included, counts as a result.
asio::awaitable<std::expected<Published, std::string>> publish(http::Client& client, std::string_view service,
                                                               std::string body, const base::SecretString& token) {
  http::Request request;
  request.method = "POST";
  request.url = std::string(service) + "/api/cloud/commit";
  request.headers.push_back({"X-QV-Cloud", "1"});
  http::set_raw(request, std::move(body), "application/json");
  http::set_bearer(request, token.clone());
  request.timeout = request_timeout;
  request.body_cap = max_reply_body;
  // A part sent twice would publish its commit twice.
  request.fresh_connection = true;
  auto stream = co_await http::open(client, std::move(request));
  if (!stream) co_return std::unexpected(std::string(service_unreachable_text));
  Published published;
  published.status = stream->head().status;
  // Read whatever the status: the service explains a refusal in its body.
  // Over the cap or broken off, there is no body.
  auto read = co_await http::read_all(*stream, max_reply_body);
  published.body = answer_body(read ? std::optional<std::string>(std::move(*read)) : std::nullopt, token);
  co_return published;
}

// Asks the user to publish the series; a No, or a service address changed
// while the dialog was open, forgets any series and refuses.
asio::awaitable<std::expected<void, std::string>> approve(command::Context& context, state::Native& native,
                                                          const Commit& commit, std::uint32_t parts,
                                                          const std::string& service_url) {
  platform::MessageRequest ask;
  ask.title = std::string(confirm_title);
  ask.message = confirmation(commit, parts);
  // The dialog suspends this coroutine, and other commands may run meanwhile; that is why the
  // settings are read again below instead of relying on `service_url`.
  const bool yes = co_await platform::ask(context.shell, std::move(ask));
  if (!yes) {
    *recorded() = std::nullopt;
    co_return std::unexpected(std::string(cancelled_text));
  }
  // The address the user approved is the one contacted: a settings save
  // while the dialog was open ends the approval.
  QV_CO_TRY(again, native.settings());
  if (again->github_service_url != service_url) {
    *recorded() = std::nullopt;
    co_return std::unexpected(std::string(url_changed_text));
  }
  co_return std::expected<void, std::string>{};
}

// GCC 12 takes this coroutine's frame, allocated by the awaitable's own
// operator new and freed by its matching delete, for a mismatched pair
// (a false report of its coroutine lowering; the frame's functions are
// asio's, not ours).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<command::Result> commit_part(command::Context& context, state::Native& native, const json& request,
                                             std::uint32_t part, std::uint32_t parts, Clock now) {
  auto part_checked = checked(request, part, parts);
  if (!part_checked) co_return std::unexpected(std::string(invalid_commit_text));
  // A reference into `part_checked`, which must stay in place to the end. Moving the body out
  // later leaves this member untouched.
  const Commit& commit = part_checked->commit;

  QV_CO_TRY(settings, native.settings());
  const std::string service_url = settings->github_service_url;
  if (!state::valid_service_url(service_url)) co_return std::unexpected(std::string(service_url_text));

  bool covered = false;
  {
    // The block lets go of the lock before the dialog, the token and the request are awaited;
    // holding it there would block other commits for as long as the user thinks.
    auto series = recorded();
    covered = series_allows(*series, commit, part, parts, now());
  }
  if (!covered) {
    auto approval = approve(context, native, commit, parts, service_url);
    QV_CO_TRY_VOID(co_await std::move(approval));
  }

  // The token is fetched only once the commit is approved, so a No ends the command before any
  // token is asked for.
  auto asking = user_token(context, native);
  QV_CO_TRY(token, co_await std::move(asking));
  const auto service = state::service_base(service_url);
  if (!service) co_return std::unexpected(std::string(service_url_text));
  if (!native.client) co_return std::unexpected(std::string(service_unreachable_text));
  auto publishing = publish(*native.client, *service, std::move(part_checked->body), *token);
  QV_CO_TRY(published, co_await std::move(publishing));

  {
    // The slot is read anew because other calls may have changed it during the waits. The clock is
    // read again too, so the next part's time runs from this reply and not from the start of the
    // command.
    auto series = recorded();
    *series = series_after(*series, commit, part, parts, published->status, published->body, now());
  }
  co_return command::Answer(nlohmann::ordered_json{{"body", published->body}, {"status", published->status}});
}
#pragma GCC diagnostic pop

}  // namespace quorvane_lib::cloud
