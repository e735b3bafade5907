/*
 * Covers reading from GitHub in two halves: building the request URL from a repository, a kind and
 * an id, and turning the reply into a JSON record or an error sentence. Request::make refuses bad
 * input before a URL exists, and read_result then judges a reply by its status, by whether it has
 * a body, and by the body's shape. The replies are built by hand, so no network is involved.
 * Records are compared as parsed JSON, which ignores the order of object keys but not the order of
 * array elements.
 */
#include "cloud/read.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

namespace cloud = quorvane_lib::cloud;
using nlohmann::json;

namespace {

// Forty lower-case hex digits, the form accepted for tree and blob ids; the refused cases vary its
// length or letter case.
const std::string sha(40, 'a');

std::optional<std::string> id(std::string v) { return v; }

// The answer as the page reads it, or the error text.
std::expected<json, std::string> answer(const quorvane_lib::command::Result& result) {
  if (!result) return std::unexpected(result.error());
  if (const auto* written = std::get_if<quorvane_lib::command::WrittenJson>(&*result)) {
    return json::parse(written->text());
  }
  return json::parse(std::get<nlohmann::ordered_json>(*result).dump());
}

// A 200 reply with its body present. Passing nullopt as the count stands for a reply that gave no
// remaining number, which the records show as null.
cloud::GithubReply ok(std::string body, std::optional<std::uint64_t> remaining = 4999) {
  return {200, remaining, std::move(body)};
}

}  // namespace

TEST(CloudReadRequest, BranchNamesFollowTheRefRule) {
  struct Case {
    std::string name;
    bool valid;
  };
  // Names may have up to 200 characters. Empty segments, segments that are a single dot, double
  // dots and a slash at either end are refused. So is the percent sign, which means an escaped
  // name such as a%2e cannot get into the URL.
  const Case cases[] = {
      {std::string(200, 'b'), true},
      {std::string(201, 'b'), false},
      {"quorvane/task-1_a.b", true},
      {"a//b", false},
      {"./x", false},
      {"x/.", false},
      {"a..b", false},
      {"x/", false},
      {"/x", false},
      {"a b", false},
      {"", false},
      {"a~b", false},
      {"a%2e", false},
  };
  for (const auto& c : cases) {
    const auto request = cloud::Request::make("o/r", "ref", c.name);
    EXPECT_EQ(request.has_value(), c.valid) << c.name;
    if (!request) {
      // The error is the same for each bad name, so callers cannot tell from it which rule was
      // broken.
      EXPECT_EQ(request.error(), "Invalid cloud read request.");
    }
  }
  const auto branch = cloud::Request::make("o/r", "ref", id("main/x"));
  ASSERT_TRUE(branch.has_value());
  // The slash inside the branch name stays a path separator in the URL and is not escaped.
  EXPECT_EQ(branch->url("https://api.test"), "https://api.test/repos/o/r/git/ref/heads/main/x");
}

TEST(CloudReadRequest, EachKindTakesItsOwnIdAndTheRepoLast) {
  struct Case {
    const char* kind;
    std::optional<std::string> id;
    const char* url;  // null: refused
  };
  // A repo request must have no id at all: an empty string is still an id and is refused. Tree and
  // blob need exactly 40 lower-case hex digits, so 39, 41 or capitals fail. Kinds are matched with
  // their case, so "Repo" is unknown.
  const Case cases[] = {
      {"repo", std::nullopt, "https://h/repos/o/r"},
      {"repo", "", nullptr},
      {"repo", "main", nullptr},
      {"tree", sha, "https://h/repos/o/r/git/trees/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa?recursive=1"},
      {"tree", std::string(40, 'A'), nullptr},
      {"tree", std::string(39, 'a'), nullptr},
      {"tree", std::nullopt, nullptr},
      {"blob", sha, "https://h/repos/o/r/git/blobs/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
      {"blob", std::string(41, 'a'), nullptr},
      {"ref", std::nullopt, nullptr},
      {"Repo", std::nullopt, nullptr},
      {"commit", sha, nullptr},
  };
  for (const auto& c : cases) {
    const auto request = cloud::Request::make("o/r", c.kind, c.id);
    // The assertion ends the test on a mismatch, so below it a request with a value has a non-null
    // url to compare with.
    ASSERT_EQ(request.has_value(), c.url != nullptr) << c.kind << " " << c.id.value_or("(none)");
    if (request) {
      EXPECT_EQ(request->url("https://h"), c.url);
    }
  }
  EXPECT_FALSE(cloud::Request::make("o/r/x", "repo", std::nullopt).has_value());
  // The free function must give the same URL as a tree request, including the recursive flag.
  EXPECT_EQ(cloud::tree_url("https://h", "o/r", sha), "https://h/repos/o/r/git/trees/" + sha + "?recursive=1");
}

TEST(CloudReadRequest, RepositoryNames) {
  struct Case {
    std::string repo;
    bool valid;
  };
  // The owner must start with a letter or digit, and the name may not be a single or double dot.
  // The whole text, slash included, may be 140 characters: 70 + 1 + 69 = 140 passes and 70 + 1 +
  // 70 = 141 does not.
  const Case cases[] = {
      {"a/b", true},
      {"Owner/Repo.js", true},
      {"0x/_a-b.c", true},
      {"-a/b", false},
      {".a/b", false},
      {"a/", false},
      {"/b", false},
      {"a/.", false},
      {"a/..", false},
      {"a/b/c", false},
      {"a /b", false},
      {"a/b ", false},
      {"ab", false},
      {"a/b\xc3\xa9", false},
      {std::string(70, 'o') + "/" + std::string(69, 'n'), true},
      {std::string(70, 'o') + "/" + std::string(70, 'n'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(cloud::valid_repo(c.repo), c.valid) << c.repo;
}

// Three known sentences about a lost session become one, and other text passes through unchanged.
// The match is exact: a single trailing space is enough to leave the sentence as it was.
TEST(CloudReadRequest, LostSignInTexts) {
  EXPECT_EQ(cloud::lost_sign_in("Connect GitHub first."), "Sign in to GitHub first.");
  EXPECT_EQ(cloud::lost_sign_in("Reconnect GitHub to renew this session."), "Sign in to GitHub first.");
  EXPECT_EQ(cloud::lost_sign_in("GitHub token refresh failed. Reconnect GitHub."), "Sign in to GitHub first.");
  EXPECT_EQ(cloud::lost_sign_in("GitHub refresh service unavailable."), "GitHub refresh service unavailable.");
  EXPECT_EQ(cloud::lost_sign_in("Connect GitHub first. "), "Connect GitHub first. ");
}

TEST(CloudReadReply, RemainingHeader) {
  struct Case {
    std::string header;
    std::optional<std::uint64_t> count;
  };
  // Blanks around the number are trimmed and one leading plus is allowed. The largest 64-bit
  // value, 18446744073709551615, is read in full, and one more gives no value instead of wrapping
  // round to 0. The superscript two is not taken as a digit.
  const Case cases[] = {
      {"42", 42},
      {" 42 ", 42},
      {"\t42", 42},
      {"+7", 7},
      {"-1", std::nullopt},
      {"4 2", std::nullopt},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"4\xc2\xb2", std::nullopt},
      {"0", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(cloud::remaining_value(c.header), c.count) << c.header;
}

TEST(CloudReadReply, StatusesAnswerTheirSentences) {
  const std::string limit = "GitHub's request limit is used up for now. Wait a few minutes, then try again.";
  const std::string gone =
      "GitHub could not find what this workspace asked for. The repository, branch or commit may be gone.";
  struct Case {
    cloud::ReadKind kind;
    std::uint16_t status;
    std::optional<std::uint64_t> remaining;
    std::string text;
  };
  // A 403 means the request limit only when the remaining count is known to be 0; with 5 left, or
  // with no count, it is a plain refusal. A 429 means the limit even with 3 left. Success is 200
  // alone, so a 204 is refused too.
  const Case cases[] = {
      {cloud::ReadKind::repo, 401, 10, "Sign in to GitHub first."},
      {cloud::ReadKind::blob, 403, 0, limit},
      {cloud::ReadKind::blob, 403, 5, "GitHub refused to answer (HTTP 403)."},
      {cloud::ReadKind::tree, 403, std::nullopt, "GitHub refused to answer (HTTP 403)."},
      {cloud::ReadKind::ref, 429, 3, limit},
      {cloud::ReadKind::repo, 404, 3, gone},
      {cloud::ReadKind::tree, 404, 3, gone},
      {cloud::ReadKind::blob, 502, 3, "GitHub refused to answer (HTTP 502)."},
      {cloud::ReadKind::repo, 204, 3, "GitHub refused to answer (HTTP 204)."},
  };
  for (const auto& c : cases) {
    // These replies have no body, yet the status sentence must win over the one for a missing
    // body.
    const auto result = cloud::read_result(c.kind, "o/r", {c.status, c.remaining, std::nullopt});
    ASSERT_FALSE(result.has_value()) << c.status;
    EXPECT_EQ(result.error(), c.text) << c.status;
  }
  // For a ref, a 404 is an answer and not an error: the branch does not exist, which the record
  // shows as a null sha. The other kinds tested with 404 report an error.
  const auto missing = answer(cloud::read_result(cloud::ReadKind::ref, "o/r", {404, 17, std::nullopt}));
  ASSERT_TRUE(missing.has_value()) << missing.error();
  EXPECT_EQ(*missing, (json{{"remaining", 17}, {"sha", nullptr}}));
}

TEST(CloudReadReply, OverTheCapEachKindSaysWhy) {
  // A 200 without a body stands for an answer over the size cap. Tree and blob explain the size,
  // while repo and ref fall back to the general sentence.
  const std::pair<cloud::ReadKind, std::string> cases[] = {
      {cloud::ReadKind::tree,
       "This repository is too large for a cloud workspace. Use the desktop app with a local clone."},
      {cloud::ReadKind::blob, "File exceeds 1 MB."},
      {cloud::ReadKind::repo, "GitHub sent an unreadable answer."},
      {cloud::ReadKind::ref, "GitHub sent an unreadable answer."},
  };
  for (const auto& [kind, text] : cases) {
    const auto result = cloud::read_result(kind, "o/r", {200, 1, std::nullopt});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), text);
  }
}

TEST(CloudReadReply, RepositoryRecord) {
  const std::string unexpected = "GitHub sent an unexpected answer for this repository.";
  const auto read = [](std::string_view repo, json body) {
    return answer(cloud::read_result(cloud::ReadKind::repo, repo, ok(body.dump())));
  };
  // The name differs from the requested owner/repo in letter case alone, which must be accepted,
  // and the record keeps GitHub's spelling. The "other" field must not reach the record.
  const json base = {{"full_name", "Owner/Repo"},       {"id", 12},       {"private", true}, {"default_branch", "main"},
                     {"permissions", {{"push", true}}}, {"other", {1, 2}}};
  const auto record = read("owner/repo", base);
  ASSERT_TRUE(record.has_value()) << record.error();
  EXPECT_EQ(*record, (json{{"defaultBranch", "main"},
                           {"fullName", "Owner/Repo"},
                           {"id", 12},
                           {"private", true},
                           {"push", true},
                           {"remaining", 4999}}));

  auto no_push = base;
  // A push permission that is not a boolean counts as no permission, so doubtful input never
  // grants write access and does not spoil the record either.
  no_push["permissions"] = {{"push", "yes"}};
  EXPECT_EQ((*read("owner/repo", no_push))["push"], false);

  const std::pair<const char*, json> broken[] = {
      {"full_name", "owner/other"},
      {"full_name", "owner/repo/"},
      {"full_name", 3},
      {"id", -1},
      {"id", 1.5},
      {"private", "no"},
      {"default_branch", nullptr},
  };
  // One field is broken at a time on a copy of the good record. A different repository name is
  // refused as well, so an answer about another repository is not taken for this one.
  for (const auto& [key, v] : broken) {
    auto body = base;
    body[key] = v;
    const auto result = read("owner/repo", body);
    ASSERT_FALSE(result.has_value()) << key << " " << v;
    EXPECT_EQ(result.error(), unexpected);
  }
  auto without = base;
  without.erase("id");
  EXPECT_EQ(read("owner/repo", without).error(), unexpected);
  // Text that is not JSON gets its own sentence, apart from JSON of the wrong shape.
  EXPECT_EQ(answer(cloud::read_result(cloud::ReadKind::repo, "o/r", ok("{nope"))).error(),
            "GitHub sent an unreadable answer.");
}

TEST(CloudReadReply, BranchHeadAndBlobRecords) {
  const auto head =
      answer(cloud::read_result(cloud::ReadKind::ref, "o/r", ok(json{{"object", {{"sha", sha}}}}.dump())));
  ASSERT_TRUE(head.has_value()) << head.error();
  EXPECT_EQ(*head, (json{{"remaining", 4999}, {"sha", sha}}));
  // Refused in turn: an id in capitals, an id outside "object", and a body that is not an object.
  for (const json& body : {json{{"object", {{"sha", std::string(40, 'A')}}}}, json{{"sha", sha}}, json::array()}) {
    EXPECT_EQ(answer(cloud::read_result(cloud::ReadKind::ref, "o/r", ok(body.dump()))).error(),
              "GitHub sent an unexpected branch head.");
  }

  const auto blob = [](json body) {
    return answer(cloud::read_result(cloud::ReadKind::blob, "o/r", ok(body.dump(), std::nullopt)));
  };
  // Line feed, space, tab, carriage return and form feed are removed from the base64 text. The
  // size is taken from its field and not checked against the content, which is far shorter here,
  // and exactly 1,000,000 is still allowed.
  const auto full = blob({{"size", 1'000'000}, {"content", "aGVs\nbG8g \t\r\f\vd29y"}, {"encoding", "base64"}});
  ASSERT_TRUE(full.has_value()) << full.error();
  // The vertical tab is not GitHub's line breaking and stays.
  EXPECT_EQ(*full, (json{{"content", "aGVsbG8g\vd29y"}, {"remaining", nullptr}, {"size", 1'000'000}}));
  // One byte over is reported as too large, not as unexpected content.
  EXPECT_EQ(blob({{"size", 1'000'001}, {"content", ""}, {"encoding", "base64"}}).error(), "File exceeds 1 MB.");
  // A negative size, content that is not a string, an encoding other than base64 and a missing
  // size each make the answer unexpected.
  for (const json& body : {json{{"size", -1}, {"content", ""}, {"encoding", "base64"}},
                           json{{"size", 1}, {"content", 1}, {"encoding", "base64"}},
                           json{{"size", 1}, {"content", "YQ=="}, {"encoding", "utf-8"}},
                           json{{"content", "YQ=="}, {"encoding", "base64"}}}) {
    EXPECT_EQ(blob(body).error(), "GitHub sent unexpected file content.") << body;
  }
}

TEST(CloudReadReply, TreeListingKeepsGithubsOrderWithoutProtectedPaths) {
  // Seven entries go in and four come out: .env, src/.git/config and certs/server.pem are dropped,
  // while src/.envrc stays because it merely begins like a protected name. The last path holds a
  // line feed and quotes, to show that it is escaped properly on its way out.
  const json tree = {
      {"sha", sha},
      {"url", "https://example.test/t"},
      {"tree",
       {{{"path", "README.md"}, {"mode", "100644"}, {"type", "blob"}, {"sha", sha}, {"size", 5}, {"url", "u"}},
        {{"path", ".env"}, {"mode", "100644"}, {"type", "blob"}, {"sha", sha}, {"size", 1}},
        {{"path", "src"}, {"mode", "040000"}, {"type", "tree"}, {"sha", sha}},
        {{"path", "src/.git/config"}, {"mode", "100644"}, {"type", "blob"}, {"sha", sha}, {"size", 1}},
        {{"path", "certs/server.pem"}, {"mode", "100644"}, {"type", "blob"}, {"sha", sha}, {"size", 1}},
        {{"path", "src/.envrc"}, {"mode", "100644"}, {"type", "blob"}, {"sha", sha}, {"size", 0}, {"x", {{"y", {1}}}}},
        {{"path", "lib\n\"q\""}, {"mode", "160000"}, {"type", "commit"}, {"sha", sha}, {"size", nullptr}}}},
      {"truncated", true}};
  const auto listed = answer(cloud::read_result(cloud::ReadKind::tree, "o/r", ok(tree.dump(), 12)));
  ASSERT_TRUE(listed.has_value()) << listed.error();
  // Unlisted fields such as url and the nested x are gone. A size of 0 is kept, but a null size is
  // left out just like a missing one.
  const json expected = {{"entries",
                          {{{"mode", "100644"}, {"path", "README.md"}, {"sha", sha}, {"size", 5}, {"type", "blob"}},
                           {{"mode", "040000"}, {"path", "src"}, {"sha", sha}, {"type", "tree"}},
                           {{"mode", "100644"}, {"path", "src/.envrc"}, {"sha", sha}, {"size", 0}, {"type", "blob"}},
                           {{"mode", "160000"}, {"path", "lib\n\"q\""}, {"sha", sha}, {"type", "commit"}}}},
                         {"remaining", 12},
                         {"truncated", true}};
  EXPECT_EQ(*listed, expected);

  const auto bare = answer(cloud::read_result(cloud::ReadKind::tree, "o/r", ok(R"({"tree":[]})", std::nullopt)));
  ASSERT_TRUE(bare.has_value()) << bare.error();
  // A missing truncated flag reads as false, and an empty tree is a valid listing.
  EXPECT_EQ(*bare, (json{{"entries", json::array()}, {"remaining", nullptr}, {"truncated", false}}));
}

TEST(CloudReadReply, TreeListingRefusesWhatIsNotATree) {
  const std::string entry = R"({"path":"a","mode":"100644","type":"blob","sha":"x"})";
  // A repeated key is refused both inside an entry and at the top level, where a lenient parser
  // would quietly keep one of the two. Text after the closing brace and a body cut off in the
  // middle are refused as well, so a partial listing is never taken for a whole one.
  const std::string cases[] = {
      "{}",
      "[]",
      "not json",
      R"({"tree":{}})",
      R"({"tree":[1]})",
      R"({"tree":[)" + entry + R"(],"truncated":"yes"})",
      R"({"tree":[{"path":"a","mode":"100644","type":"blob"}]})",
      R"({"tree":[{"path":"a","mode":100644,"type":"blob","sha":"x"}]})",
      R"({"tree":[{"path":"a","mode":"100644","type":"blob","sha":"x","size":-1}]})",
      R"({"tree":[{"path":"a","mode":"100644","type":"blob","sha":"x","size":1.5}]})",
      R"({"tree":[{"path":"a","path":"b","mode":"100644","type":"blob","sha":"x"}]})",
      R"({"tree":[)" + entry + R"(],"tree":[]})",
      R"({"tree":[)" + entry + R"(]} x)",
      R"({"tree":[)" + entry,
  };
  for (const auto& body : cases) {
    const auto result = cloud::read_result(cloud::ReadKind::tree, "o/r", ok(body));
    ASSERT_FALSE(result.has_value()) << body;
    // Even text that is not JSON gives the listing sentence here, unlike the repository record,
    // which calls it unreadable.
    EXPECT_EQ(result.error(), "GitHub sent an unexpected file listing.") << body;
  }
}

// The front end drops the same paths from its own tree: both halves read
// the shared cases.
TEST(CloudReadReply, TreeListingAgreesWithTheSharedPathCases) {
  std::ifstream in(QUORVANE_SOURCE_DIR "/tests/path-vectors.json");
  const json vectors = json::parse(in);
  json tree = json::array();
  json kept = json::array();
  for (const auto& c : vectors["cases"]) {
    const json entry = {{"path", c["path"]}, {"mode", "100644"}, {"type", "blob"}, {"sha", sha}};
    tree.push_back(entry);
    // Filled in the order of the cases, so the comparison at the end checks the order of the
    // listing as well as which paths remain.
    if (!c["protected"].get<bool>()) kept.push_back(c["path"]);
  }
  const auto listed = answer(cloud::read_result(cloud::ReadKind::tree, "o/r", ok(json{{"tree", tree}}.dump())));
  ASSERT_TRUE(listed.has_value()) << listed.error();
  json paths = json::array();
  for (const auto& e : (*listed)["entries"]) paths.push_back(e["path"]);
  EXPECT_EQ(paths, kept);
}

TEST(CloudReadReply, CommitTreeId) {
  // The id is read from "sha" inside "tree". Capitals, a plain string in place of the object,
  // broken JSON and an array all give no value.
  EXPECT_EQ(cloud::commit_tree(ok(json{{"tree", {{"sha", sha}}}}.dump())), sha);
  for (const std::string& body : {json{{"tree", {{"sha", std::string(40, 'F')}}}}.dump(), json{{"tree", sha}}.dump(),
                                  std::string("{"), std::string("[]")}) {
    EXPECT_FALSE(cloud::commit_tree(ok(body)).has_value()) << body;
  }
  // A 200 without a body must also give no value.
  EXPECT_FALSE(cloud::commit_tree({200, 1, std::nullopt}).has_value());
}
