/*
 * Reads a repository, branch head, recursive tree or blob from the GitHub REST interface and turns
 * each reply into a command answer or a fixed error text. A read is checked by Request::make
 * before a token is fetched, and its URL is built from those checked parts. get then sends it
 * under a byte cap, and read_result judges the status, then the presence of a body, then the JSON
 * for that kind. Trees take a separate path: parser events write the answer's text directly
 * instead of building a document. When a tree id is not accepted, fetch resolves it as a commit
 * and lists that commit's tree.
 */
#include "cloud/read.hpp"

#include <charconv>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/ascii.hpp"
#include "base/json.hpp"
#include "base/try.hpp"
#include "cloud/rest.hpp"
#include "state/native.hpp"
#include "workspace/paths.hpp"

namespace quorvane_lib::cloud {

namespace http = platform::http;
using nlohmann::json;

namespace {

// Given when a tree reply came with status 200 but overran its byte cap, so no body was kept.
constexpr std::string_view too_large_text =
    "This repository is too large for a cloud workspace. Use the desktop app with a local clone.";
constexpr std::string_view file_too_large_text = "File exceeds 1 MB.";
constexpr std::string_view unreadable_text = "GitHub sent an unreadable answer.";
constexpr std::string_view unexpected_repo_text = "GitHub sent an unexpected answer for this repository.";
constexpr std::string_view unexpected_head_text = "GitHub sent an unexpected branch head.";
constexpr std::string_view unexpected_listing_text = "GitHub sent an unexpected file listing.";
constexpr std::string_view unexpected_content_text = "GitHub sent unexpected file content.";
// Shared by status 429 and by a 403 whose remaining count is exactly zero.
constexpr std::string_view limit_text =
    "GitHub's request limit is used up for now. Wait a few minutes, then try again.";
constexpr std::string_view not_found_text =
    "GitHub could not find what this workspace asked for. The repository, branch or commit may be gone.";

// Compared against token errors and never returned from here. It has to match the wording of the
// token lookup exactly, or that case stops being turned into the sign-in text.
constexpr std::string_view connect_first_text = "Connect GitHub first.";

// The slash is left out on purpose: repository halves must not contain one, and branch_name admits
// it separately.
bool name_char(char c) {
  return base::ascii::is_alpha(c) || base::ascii::is_digit(c) || c == '-' || c == '.' || c == '_';
}

// The name goes into a URL unescaped, so characters such as '?', '#', '%' and spaces must be
// refused here. "feature/x" passes; "/x", "x/", "a//b", "a/./b" and "a..b" do not.
bool branch_name(std::string_view id) {
  if (id.empty() || id.size() > 200) return false;
  for (const char c : id) {
    if (!name_char(c) && c != '/') return false;
  }
  if (id.find("..") != std::string_view::npos) return false;
  std::size_t start = 0;
  while (true) {
    const auto slash = id.find('/', start);
    // Without a further slash the segment runs to the end of the name. For "x/" the last segment
    // is therefore empty and is refused by the next check.
    const auto segment = id.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (segment.empty() || segment == ".") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::optional<ReadKind> read_kind(std::string_view kind) {
  if (kind == "repo") return ReadKind::repo;
  if (kind == "ref") return ReadKind::ref;
  if (kind == "tree") return ReadKind::tree;
  if (kind == "blob") return ReadKind::blob;
  return std::nullopt;
}

// A reply by the one reader of outside JSON, which refuses a value nested
// deeper than the program copies and writes safely; discarded when refused.
json outside_json(std::string_view body) {
  auto value = base::parse_outside_json(body);
  return value ? std::move(*value) : json(json::value_t::discarded);
}

// An unknown count is written as null, since 0 would say that the limit is used up.
json remaining_json(std::optional<std::uint64_t> remaining) { return remaining ? json(*remaining) : json(nullptr); }

using base::fail;

command::Result value(json v) { return command::Answer(nlohmann::ordered_json(std::move(v))); }

// ---- the tree reply, read in one pass --------------------------------------

// Appends a JSON string: the parser has checked the UTF-8 already, so only
// quotes, backslashes and control characters need an escape (as the general
// writer does them).
void put_string(std::string& out, std::string_view s) {
  out += '"';
  for (const char ch : s) {
    // Made unsigned so that UTF-8 bytes above 0x7F cannot turn negative and be taken for control
    // characters below 0x20.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          static constexpr char hex[] = "0123456789abcdef";
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

// Reads GitHub's recursive tree reply as parser events and writes the kept
// entries as they end, so a tree of a hundred thousand files never exists
// as a document: the reply and the answer's text are all that is held.
class TreeReader : public nlohmann::json_sax<json> {
 public:
  // Keeps a reference to the caller's string and appends to it, so the string must outlive the
  // reader and already hold the text that precedes the entries.
  explicit TreeReader(std::string& out) : out_(out) {}

  bool null() override { return scalar(Scalar::null); }
  bool boolean(bool v) override {
    // The value is parked in a member before scalar is called, because scalar receives only the
    // kind and picks the value up if the current key wants it.
    boolean_ = v;
    return scalar(Scalar::boolean);
  }
  bool number_integer(number_integer_t) override { return scalar(Scalar::other); }
  bool number_unsigned(number_unsigned_t v) override {
    unsigned_ = v;
    return scalar(Scalar::unsigned_integer);
  }
  bool number_float(number_float_t, const string_t&) override { return scalar(Scalar::other); }
  bool string(string_t& v) override {
    // The pointer is good only during this event; scalar moves the text out before returning or
    // leaves it alone.
    text_ = &v;
    return scalar(Scalar::text);
  }
  bool binary(binary_t&) override { return scalar(Scalar::other); }

  bool start_object(std::size_t) override {
    // Inside an ignored value only the nesting is counted, so each opening here is matched by one
    // decrement in end_object or end_array.
    if (skip_ > 0) return ++skip_, true;
    if (depth_ == 0) return depth_ = 1, true;
    if (depth_ == 2) {
      // Starts from a blank entry, so neither a size nor a seen bit of the previous one carries
      // over.
      entry_ = Entry{};
      depth_ = 3;
      return true;
    }
    return skip_container();
  }
  bool start_array(std::size_t) override {
    if (skip_ > 0) return ++skip_, true;
    // The list is entered only as the value of the reply's own "tree" key. An array anywhere else
    // is skipped or refused by skip_container.
    if (depth_ == 1 && slot_ == Slot::tree) {
      depth_ = 2;
      return true;
    }
    return skip_container();
  }
  bool end_object() override {
    if (skip_ > 0) return --skip_, true;
    if (depth_ == 3) {
      // The depth drops back to the list before the entry is written; finish_entry's result
      // decides whether parsing goes on.
      depth_ = 2;
      return finish_entry();
    }
    depth_ = 0;  // the reply itself
    return true;
  }
  bool end_array() override {
    if (skip_ > 0) return --skip_, true;
    depth_ = 1;  // only the tree's list is entered
    return true;
  }
  bool key(string_t& name) override {
    // Keys within an ignored value are passed over, so a nested "sha" or "path" cannot overwrite a
    // field of the entry around it.
    if (skip_ > 0) return true;
    if (depth_ == 1) {
      slot_ = name == "tree" ? Slot::tree : name == "truncated" ? Slot::truncated : Slot::other;
      // Unrecognised keys are not marked, so they may repeat without the reply being refused.
      return slot_ == Slot::other || mark(slot_);
    }
    // Any key not named here, such as "url", becomes Slot::other and its value is dropped,
    // whatever its type.
    slot_ = name == "path"   ? Slot::path
            : name == "mode" ? Slot::mode
            : name == "type" ? Slot::type
            : name == "sha"  ? Slot::sha
            : name == "size" ? Slot::size
                             : Slot::other;
    return slot_ == Slot::other || mark(slot_);
  }
  // Returning false ends the parse, which listing reports as no result.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  // Whether the reply held a tree list (the walk itself refuses any other
  // shape as it meets it).
  bool complete() const { return (seen_ & bit(Slot::tree)) != 0 && depth_ == 0; }
  bool truncated() const { return truncated_; }

 private:
  enum class Scalar { null, boolean, unsigned_integer, text, other };
  enum class Slot { other, tree, truncated, path, mode, type, sha, size };
  // One bit per slot: path is the fourth enumerator, numbered 3, so its bit is 8. The slots must
  // stay fewer than the bits of an unsigned.
  static unsigned bit(Slot s) { return 1u << static_cast<unsigned>(s); }

  struct Entry {
    std::string path, mode, type, sha;
    std::optional<std::uint64_t> size;
    // Bits of the keys met in this entry. They tell a missing field from one that is present but
    // empty.
    unsigned seen = 0;
  };

  // A key named twice is not a reply of GitHub's: refused rather than one
  // of its values chosen.
  bool mark(Slot s) {
    // The depth picks the mask: keys of the reply are tracked once for the whole parse, keys of an
    // entry afresh for each entry.
    unsigned& seen = depth_ == 1 ? seen_ : entry_.seen;
    if (seen & bit(s)) return false;
    seen |= bit(s);
    return true;
  }

  bool skip_container() {
    // Only a value this reader ignores may be a container it skips.
    if ((depth_ == 1 || depth_ == 3) && slot_ == Slot::other) {
      // Starts at 1 to count the container just opened. For {"a":[]} the count goes 1, 2, 1, 0,
      // and then normal reading resumes at the unchanged depth.
      skip_ = 1;
      return true;
    }
    // Reached by a reply that is itself an array, by an array placed directly in the tree list,
    // and by a container given for a key that needs a plain value.
    return false;
  }

  // Judges a plain value by where it stands (depth_) and which key came last (slot_). False stops
  // the parse and with it the whole listing.
  bool scalar(Scalar kind) {
    if (skip_ > 0) return true;
    if (depth_ == 1) {
      if (slot_ == Slot::other) return true;
      if (slot_ == Slot::truncated) {
        // A null is accepted and leaves the flag at false.
        if (kind == Scalar::boolean) truncated_ = boolean_;
        return kind == Scalar::boolean || kind == Scalar::null;
      }
      return false;  // the tree must be a list
    }
    if (depth_ != 3) return false;  // the reply is an object, its list holds entries
    switch (slot_) {
      case Slot::other: return true;
      case Slot::size:
        // A null size is accepted and leaves the field unset, so the written entry has no "size"
        // key. A negative or fractional number arrives as Scalar::other and is refused.
        if (kind == Scalar::unsigned_integer) entry_.size = unsigned_;
        return kind == Scalar::unsigned_integer || kind == Scalar::null;
      case Slot::path:
      case Slot::mode:
      case Slot::type:
      case Slot::sha: {
        if (kind != Scalar::text) return false;
        std::string& field = slot_ == Slot::path   ? entry_.path
                             : slot_ == Slot::mode ? entry_.mode
                             : slot_ == Slot::type ? entry_.type
                                                   : entry_.sha;
        // Takes over the parser's buffer instead of copying it, which matters over many thousands
        // of entries.
        field = std::move(*text_);
        return true;
      }
      default: return false;
    }
  }

  bool finish_entry() {
    // The size is not required, because GitHub gives none for directories.
    const unsigned required = bit(Slot::path) | bit(Slot::mode) | bit(Slot::type) | bit(Slot::sha);
    // A single entry lacking a field fails the whole listing, so the front end never gets a list
    // with an incomplete entry silently dropped.
    if ((entry_.seen & required) != required) return false;
    // Protected paths are left out without an error. This comes before the comma is written, so
    // skipping the first or last entry leaves no stray separator.
    if (workspace::protected_path(entry_.path)) return true;
    if (written_) out_ += ',';
    written_ = true;
    // Keys in byte order, as every untyped answer writes them.
    out_ += "{\"mode\":";
    put_string(out_, entry_.mode);
    out_ += ",\"path\":";
    put_string(out_, entry_.path);
    out_ += ",\"sha\":";
    put_string(out_, entry_.sha);
    if (entry_.size) {
      // The largest 64-bit value has 20 digits, so 24 bytes always suffice and the conversion's
      // error code needs no check.
      char digits[24];
      const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, *entry_.size);
      out_ += ",\"size\":";
      out_.append(digits, end);
    }
    out_ += ",\"type\":";
    put_string(out_, entry_.type);
    out_ += '}';
    return true;
  }

  std::string& out_;
  int depth_ = 0;  // 1: in the reply; 2: in its tree list; 3: in an entry
  int skip_ = 0;   // containers open inside an ignored value
  Slot slot_ = Slot::other;
  unsigned seen_ = 0;
  bool truncated_ = false;
  // Set once an entry has been written; from then on each further one is preceded by a comma.
  bool written_ = false;
  Entry entry_;
  bool boolean_ = false;
  std::uint64_t unsigned_ = 0;
  string_t* text_ = nullptr;
};

// Dereferences the body unchecked: read_result has already dealt with replies that have none. The
// same holds for ref_record and blob_record.
command::Result repo_record(std::string_view repo, const GithubReply& reply) {
  const json v = outside_json(*reply.body);
  if (v.is_discarded()) return fail(unreadable_text);
  if (!v.is_object()) return fail(unexpected_repo_text);
  const auto name = v.find("full_name");
  if (name == v.end() || !name->is_string()) return fail(unexpected_repo_text);
  const auto& full_name = name->get_ref<const std::string&>();
  // The reply must be about the repository that was asked for, letter case aside. A request for
  // "octo/app" accepts "Octo/App", and the answer carries GitHub's spelling.
  if (!valid_repo(full_name) || !base::ascii::equals_ignoring_case(full_name, repo)) return fail(unexpected_repo_text);
  const auto id = v.find("id");
  if (id == v.end() || !id->is_number_unsigned()) return fail(unexpected_repo_text);
  const auto is_private = v.find("private");
  if (is_private == v.end() || !is_private->is_boolean()) return fail(unexpected_repo_text);
  const auto branch = v.find("default_branch");
  if (branch == v.end() || !branch->is_string()) return fail(unexpected_repo_text);
  // Push access counts as absent unless GitHub states it as a boolean; a missing or oddly typed
  // permission does not fail the read.
  bool push = false;
  if (const auto permissions = v.find("permissions"); permissions != v.end() && permissions->is_object()) {
    const auto p = permissions->find("push");
    if (p != permissions->end() && p->is_boolean()) push = p->get<bool>();
  }
  return value(json{{"defaultBranch", *branch},
                    {"fullName", full_name},
                    {"id", *id},
                    {"private", *is_private},
                    {"push", push},
                    {"remaining", remaining_json(reply.remaining)}});
}

command::Result ref_record(const GithubReply& reply) {
  const json v = outside_json(*reply.body);
  if (v.is_discarded()) return fail(unreadable_text);
  // Stays null when any step on the way to object.sha is missing, so all those shapes share one
  // error below. It points into v and must not outlive it.
  const json* sha = nullptr;
  if (v.is_object()) {
    const auto object = v.find("object");
    if (object != v.end() && object->is_object()) {
      const auto s = object->find("sha");
      if (s != object->end()) sha = &*s;
    }
  }
  if (!sha || !sha->is_string() || !commit_id(sha->get_ref<const std::string&>())) return fail(unexpected_head_text);
  return value(json{{"remaining", remaining_json(reply.remaining)}, {"sha", *sha}});
}

command::Result blob_record(const GithubReply& reply) {
  const json v = outside_json(*reply.body);
  if (v.is_discarded()) return fail(unreadable_text);
  if (!v.is_object()) return fail(unexpected_content_text);
  const auto size = v.find("size");
  if (size == v.end() || !size->is_number_unsigned()) return fail(unexpected_content_text);
  // Compares the file size GitHub states, not the length of the base64 text, which is about a
  // third longer. A file exactly at the limit passes.
  if (size->get<std::uint64_t>() > blob_size_limit) return fail(file_too_large_text);
  const auto content = v.find("content");
  const auto encoding = v.find("encoding");
  // Comparing the JSON value itself also refuses an encoding that is not a string, without a
  // separate type check.
  if (content == v.end() || !content->is_string() || encoding == v.end() || *encoding != "base64") {
    return fail(unexpected_content_text);
  }
  std::string stripped;
  const auto& text = content->get_ref<const std::string&>();
  stripped.reserve(text.size());
  for (const char c : text) {
    // GitHub breaks base64 into lines; the breaks are removed so the front end gets one unbroken
    // run. The text is not decoded here.
    if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r') stripped += c;
  }
  return value(json{{"content", std::move(stripped)}, {"remaining", remaining_json(reply.remaining)}, {"size", *size}});
}

}  // namespace

// Splits at the first slash. A second one, as in "octo/app/x", falls into the name and is refused
// there, because name_char does not admit it. The 140 characters include the slash.
bool valid_repo(std::string_view repo) {
  if (repo.size() > 140) return false;
  const auto slash = repo.find('/');
  if (slash == std::string_view::npos) return false;
  const auto owner = repo.substr(0, slash);
  const auto name = repo.substr(slash + 1);
  // Requiring a letter or digit first also rules out "." and ".." as an owner, which would change
  // the path of the URL.
  if (owner.empty() || !(base::ascii::is_alpha(owner[0]) || base::ascii::is_digit(owner[0]))) return false;
  for (const char c : owner) {
    if (!name_char(c)) return false;
  }
  // A leading dot is fine in a name, so ".github" passes; only the two relative path steps are
  // excluded.
  if (name.empty() || name == "." || name == "..") return false;
  for (const char c : name) {
    if (!name_char(c)) return false;
  }
  return true;
}

// Accepts full lower-case SHA-1 ids only: no abbreviations and no capitals. Tree and blob ids are
// held to the same form.
bool commit_id(std::string_view text) {
  if (text.size() != 40) return false;
  for (const char c : text) {
    if (!base::ascii::is_digit(c) && !(c >= 'a' && c <= 'f')) return false;
  }
  return true;
}

// The kind is settled first because it decides what the id must look like. Every failure gives the
// same text, and a Request made here holds only parts that url may append unescaped.
std::expected<Request, std::string> Request::make(std::string_view repo, std::string_view kind,
                                                  const std::optional<std::string>& id) {
  const auto read = read_kind(kind);
  if (!read) return fail(invalid_read_text);
  switch (*read) {
    case ReadKind::repo:
      // The id must be absent, not merely empty: an empty string that is present is refused too.
      if (id) return fail(invalid_read_text);
      break;
    case ReadKind::ref:
      if (!id || !branch_name(*id)) return fail(invalid_read_text);
      break;
    case ReadKind::tree:
    case ReadKind::blob:
      if (!id || !commit_id(*id)) return fail(invalid_read_text);
      break;
  }
  if (!valid_repo(repo)) return fail(invalid_read_text);
  // For a repository read the value is left empty, and url does not use it.
  return Request{std::string(repo), *read, id.value_or(std::string())};
}

// Joins the parts without escaping and so relies on the checks in make. A ref read of "feature/x"
// in "octo/app" ends in "/repos/octo/app/git/ref/heads/feature/x".
std::string Request::url(std::string_view base) const {
  std::string url = std::string(base) + "/repos/" + repo;
  switch (kind) {
    case ReadKind::repo: break;
    case ReadKind::ref: url += "/git/ref/heads/" + value; break;
    case ReadKind::tree: url += "/git/trees/" + value + "?recursive=1"; break;
    case ReadKind::blob: url += "/git/blobs/" + value; break;
  }
  return url;
}

std::size_t Request::cap() const {
  switch (kind) {
    case ReadKind::tree: return tree_cap;
    case ReadKind::blob: return blob_cap;
    default: return small_cap;
  }
}

// Builds the listing URL for a tree id learned from a commit, where no Request exists for it.
std::string tree_url(std::string_view base, std::string_view repo, std::string_view tree) {
  return std::string(base) + "/repos/" + std::string(repo) + "/git/trees/" + std::string(tree) + "?recursive=1";
}

// Recognises a lost sign-in by the wording of the error, so rewording the token errors changes
// what the user is told. Other errors pass through unchanged.
std::string lost_sign_in(std::string_view error) {
  if (error.find("Reconnect") != std::string_view::npos || error == connect_first_text)
    return std::string(sign_in_text);
  return std::string(error);
}

// Gives a count only when the whole header is one number: " 59 " and "+59" give 59, while "",
// "-1", "5 9" and a number beyond 64 bits give none.
std::optional<std::uint64_t> remaining_value(std::string_view header) {
  for (const char ch : header) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  }
  const auto space = [](char c) { return c == ' ' || c == '\t'; };
  while (!header.empty() && space(header.front())) header.remove_prefix(1);
  while (!header.empty() && space(header.back())) header.remove_suffix(1);
  if (header.starts_with('+')) header.remove_prefix(1);
  if (header.empty()) return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(header.data(), header.data() + header.size(), v);
  // The end check refuses trailing characters, which from_chars alone would leave unread and still
  // report success.
  if (ec != std::errc() || end != header.data() + header.size()) return std::nullopt;
  return v;
}

std::optional<std::uint64_t> remaining(const http::Response& head) {
  const auto header = http::header(head, "x-ratelimit-remaining");
  if (!header) return std::nullopt;
  return remaining_value(*header);
}

// Gives none for a missing body, unreadable JSON or an ill-formed id alike; fetch then answers
// with the commit reply itself.
std::optional<std::string> commit_tree(const GithubReply& reply) {
  if (!reply.body) return std::nullopt;
  const json v = outside_json(*reply.body);
  if (!v.is_object()) return std::nullopt;
  const auto tree = v.find("tree");
  if (tree == v.end() || !tree->is_object()) return std::nullopt;
  const auto sha = tree->find("sha");
  if (sha == tree->end() || !sha->is_string() || !commit_id(sha->get_ref<const std::string&>())) return std::nullopt;
  return sha->get<std::string>();
}

// Writes the whole answer as text, for instance {"entries":[],"remaining":59,"truncated":false}.
// When the parse fails, the partly filled string is dropped, so no half listing gets out.
std::optional<std::string> listing(std::string_view body, std::optional<std::uint64_t> remaining) {
  std::string out;
  // The entries are written shorter than GitHub sends them (no "url"): one
  // reservation of the reply's size holds the answer without regrowing.
  out.reserve(body.size() + 64);
  out += "{\"entries\":[";
  TreeReader reader(out);
  // The reader appends to out during this call, so the opening text must already be there and the
  // closing text must wait. A parse that succeeds on a reply without a tree list is still refused
  // by complete.
  if (!json::sax_parse(body, &reader) || !reader.complete()) return std::nullopt;
  out += "],\"remaining\":";
  out += remaining ? std::to_string(*remaining) : std::string("null");
  out += reader.truncated() ? ",\"truncated\":true}" : ",\"truncated\":false}";
  return out;
}

command::Result read_result(ReadKind kind, std::string_view repo, const GithubReply& reply) {
  switch (reply.status) {
    case 200: break;
    case 401: return fail(sign_in_text);
    case 403:
      // An unknown count does not equal zero, so a 403 without the header gets the general refusal
      // text.
      if (reply.remaining == 0u) return fail(limit_text);
      return fail("GitHub refused to answer (HTTP 403).");
    case 429: return fail(limit_text);
    case 404:
      // A branch that does not exist is an answer, not an error: the null sha lets the caller tell
      // it from a failed read.
      if (kind == ReadKind::ref) return value(json{{"remaining", remaining_json(reply.remaining)}, {"sha", nullptr}});
      return fail(not_found_text);
    default: return fail("GitHub refused to answer (HTTP " + std::to_string(reply.status) + ").");
  }
  // A 200 without a body means that get hit the byte cap, so trees and blobs are reported as too
  // large.
  if (!reply.body) {
    if (kind == ReadKind::tree) return fail(too_large_text);
    if (kind == ReadKind::blob) return fail(file_too_large_text);
    return fail(unreadable_text);
  }
  switch (kind) {
    case ReadKind::repo: return repo_record(repo, reply);
    case ReadKind::ref: return ref_record(reply);
    case ReadKind::blob: return blob_record(reply);
    case ReadKind::tree: {
      auto text = listing(*reply.body, reply.remaining);
      if (!text) return fail(unexpected_listing_text);
      // The text is already JSON and is passed on as written, so the listing is not parsed again
      // into a document here.
      return command::Answer(command::WrittenJson(std::move(*text)));
    }
  }
  return fail(unreadable_text);
}

asio::awaitable<std::expected<base::SecretString, std::string>> user_token(command::Context& context,
                                                                           state::Native& native) {
  auto token = co_await github_user_token(context, native);
  if (!token) co_return std::unexpected(lost_sign_in(token.error()));
  co_return std::move(*token);
}

// An error means that GitHub could not be reached or the body broke off. Any HTTP status, refusals
// included, comes back as a reply for read_result to judge.
asio::awaitable<std::expected<GithubReply, std::string>> get(http::Client& client, const base::SecretString& token,
                                                             std::string url, std::size_t cap) {
  http::Request request;
  request.url = std::move(url);
  request.headers = rest_headers();
  // The request takes a copy because fetch may use the same token for up to three requests.
  http::set_bearer(request, token.clone());
  request.timeout = request_timeout;
  request.body_cap = cap;
  auto stream = co_await http::open(client, std::move(request));
  if (!stream) co_return std::unexpected(std::string(unreachable_text));
  GithubReply reply;
  reply.status = stream->head().status;
  // Taken from the head, so the count is known even when the body is left unread or overruns the
  // cap.
  reply.remaining = remaining(stream->head());
  // Any other status is answered by its number alone: its body is left
  // unread, and dropping the stream closes the connection.
  if (reply.status != 200) co_return reply;
  auto body = co_await http::read_all(*stream, cap);
  if (body) {
    reply.body = std::move(*body);
  } else if (body.error().kind != http::ErrorKind::over_cap) {
    co_return std::unexpected(std::string(unreachable_text));
  }
  co_return reply;
}

asio::awaitable<command::Result> fetch(command::Context& context, state::Native& native, std::string_view repo,
                                       std::string_view kind, const std::optional<std::string>& id) {
  // Checked before the token is asked for, so a malformed read costs neither a sign-in lookup nor
  // a request.
  QV_CO_TRY(request, Request::make(repo, kind, id));
  QV_CO_TRY(token, co_await user_token(context, native));
  // Without an HTTP client the read is reported like a failed connection.
  if (!native.client) co_return fail(unreachable_text);
  auto& client = *native.client;
  const std::string base = rest_base();
  QV_CO_TRY(first, co_await get(client, *token, request->url(base), request->cap()));
  GithubReply reply = std::move(*first);
  // The id is tried as a tree first, and only these two statuses lead to the commit lookup.
  // Others, such as 401 or 429, go straight to read_result.
  if (request->kind == ReadKind::tree && (reply.status == 404 || reply.status == 422)) {
    // The front end names a tree by its base commit: the commit's own tree
    // is listed instead.
    QV_CO_TRY(commit, co_await get(client, *token, base + "/repos/" + request->repo + "/git/commits/" + request->value,
                                   small_cap));
    if (const auto tree = commit_tree(*commit)) {
      // The commit was fetched under the small cap; the listing gets the tree cap again.
      QV_CO_TRY(listed, co_await get(client, *token, tree_url(base, request->repo, *tree), tree_cap));
      reply = std::move(*listed);
    } else {
      // The commit's own failure becomes the answer, so a 404 here tells the user that the commit
      // may be gone.
      reply = std::move(*commit);
    }
  }
  co_return read_result(request->kind, request->repo, reply);
}

}  // namespace quorvane_lib::cloud
