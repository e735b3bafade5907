/*
 * Feeds the sign-in's request and page functions plain strings, numbers and addresses and compares
 * what they return, with no connection of its own. A request text is built around one shared
 * `state`, and `callback` answers either the code or a refusal that also says whether the user
 * declined. The other tests cover the state, verifier and challenge sent out with the user, the
 * authorization address that carries them, the page shown afterwards, and which peer addresses
 * count as local. The texts are compared whole, so changing a word or a header means changing it
 * here too.
 */
#include "github_oauth/loopback.hpp"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace oauth = quorvane_lib::github_oauth;

namespace {

// As long as a state from `make_pkce`, so the wrong state of 64 `b` differs in content alone and
// not in length.
const std::string state(64, 'a');

// The target goes in as it stands, so a caller must percent-encode it first. The default host is
// the one `callback` expects when it is given no host.
std::string get(const std::string& target, const std::string& host = "localhost:3000") {
  return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nUser-Agent: test\r\n\r\n";
}

// `accepted` tells which side `answer` belongs to, so a refusal text returned as a code would
// still fail.
struct CallbackCase {
  std::string label;
  std::string request;
  std::string answer;  // the code, or the refusal
  bool accepted;
};

}  // namespace

// Rows with two faults pin the order: a decline with a wrong state is refused for its state, and a
// decline that also carries a code counts as a decline, even with an empty `error=`.
TEST(GithubOauthCallback, ChecksInTheirFixedOrder) {
  // Ends with the state, so a row can append to it: `#f` makes a fragment, and `&state=` a second
  // state that is refused although both values are right.
  const std::string ok = "/callback?code=abc&state=" + state;
  // The code is form-decoded, so `a%2Fb+c` comes back as `a/b c`. Its length limit is inclusive:
  // 512 bytes pass and 513 are refused. A Host line after the blank line belongs to the body and
  // does not count.
  const std::vector<CallbackCase> cases = {
      {"the genuine redirect", get(ok), "abc", true},
      {"bare LF lines", "GET " + ok + " HTTP/1.1\nHost: localhost:3000\n\n", "abc", true},
      {"host in capitals, padded", "GET " + ok + " HTTP/1.1\r\nHOST:   LOCALHOST:3000  \r\n\r\n", "abc", true},
      {"a form-encoded code", get("/callback?code=a%2Fb+c&state=" + state), "a/b c", true},
      {"a code of 512 bytes", get("/callback?state=" + state + "&code=" + std::string(512, 'c')), std::string(512, 'c'),
       true},
      {"POST", "POST " + ok + " HTTP/1.1\r\nHost: localhost:3000\r\n\r\n", std::string(oauth::not_get_text), false},
      {"HTTP/1.0", "GET " + ok + " HTTP/1.0\r\nHost: localhost:3000\r\n\r\n", std::string(oauth::not_get_text), false},
      {"four words", "GET " + ok + " HTTP/1.1 x\r\nHost: localhost:3000\r\n\r\n", std::string(oauth::not_get_text),
       false},
      {"no host", "GET " + ok + " HTTP/1.1\r\n\r\n", std::string(oauth::wrong_host_text), false},
      {"the IPv4 host", get(ok, "127.0.0.1:3000"), std::string(oauth::wrong_host_text), false},
      {"another port", get(ok, "localhost:3001"), std::string(oauth::wrong_host_text), false},
      {"a host line after the head only", "GET " + ok + " HTTP/1.1\r\nX: y\r\n\r\nHost: localhost:3000\r\n",
       std::string(oauth::wrong_host_text), false},
      {"an unparsable target", get("x" + ok), "invalid port number", false},
      {"another path", get("/Callback?code=abc&state=" + state), std::string(oauth::wrong_path_text), false},
      {"a fragment", get(ok + "#f"), std::string(oauth::wrong_path_text), false},
      {"no state", get("/callback?code=abc"), std::string(oauth::wrong_state_text), false},
      {"a wrong state", get("/callback?code=abc&state=" + std::string(64, 'b')), std::string(oauth::wrong_state_text),
       false},
      {"two states", get(ok + "&state=" + state), std::string(oauth::wrong_state_text), false},
      {"declined with a wrong state", get("/callback?error=access_denied&state=x"),
       std::string(oauth::wrong_state_text), false},
      {"declined", get("/callback?error=access_denied&state=" + state), std::string(oauth::declined_text), false},
      {"declined with a code", get("/callback?code=abc&error=&state=" + state), std::string(oauth::declined_text),
       false},
      {"no code", get("/callback?state=" + state), std::string(oauth::no_code_text), false},
      {"an empty code", get("/callback?code=&state=" + state), std::string(oauth::no_code_text), false},
      {"two codes", get("/callback?code=a&code=b&state=" + state), std::string(oauth::no_code_text), false},
      {"a code of 513 bytes", get("/callback?state=" + state + "&code=" + std::string(513, 'c')),
       std::string(oauth::no_code_text), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto answer = oauth::callback(c.request, state);
    // Stops the whole test at the first row on the wrong side, so later rows do not run. The
    // message reads only the side that is present.
    ASSERT_EQ(answer.has_value(), c.accepted) << (answer ? *answer : answer.error().text);
    EXPECT_EQ(answer ? *answer : answer.error().text, c.answer);
    // Only the user's decline ends the sign-in; every other refusal waits for the next request.
    if (!answer) {
      // A decline with a wrong state must leave the flag false: a request that does not know the
      // state cannot end the sign-in.
      EXPECT_EQ(answer.error().declined, c.answer == oauth::declined_text);
    }
  }
}

TEST(GithubOauthCallback, HostFollowsThePort) {
  const std::string ok = "/callback?code=abc&state=" + state;
  // On a refusal `value_or` gives an empty text, which fails the comparison instead of reading a
  // missing code.
  EXPECT_EQ(oauth::callback(get(ok, "localhost:41234"), state, oauth::callback_host(41234)).value_or(""), "abc");
  // The default `localhost:3000` is refused once the expected host names port 41234.
  EXPECT_FALSE(oauth::callback(get(ok), state, oauth::callback_host(41234)));
}

TEST(GithubOauthPkce, StateVerifierAndChallenge) {
  // Shared by all four rounds and by both texts of each, so eight values must differ, and a state
  // may not equal its own verifier.
  std::set<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    const auto pkce = oauth::make_pkce();
    for (const std::string_view text : {std::string_view(pkce.state), pkce.verifier.view()}) {
      ASSERT_EQ(text.size(), 64u);
      EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string_view::npos) << text;
      EXPECT_TRUE(seen.insert(std::string(text)).second);
    }
  }
  // RFC 7636's own example.
  EXPECT_EQ(oauth::challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // A SHA-256 digest has 32 bytes, or 256 bits; at six bits a letter that takes 43 base64url
  // letters without padding, whatever the verifier's length.
  EXPECT_EQ(oauth::challenge(std::string(64, '0')).size(), 43u);
}

TEST(GithubOauthPkce, AuthorizationAddress) {
  // The redirect address is percent-encoded as one parameter value, so `://` becomes `%3A%2F%2F`,
  // and it carries the port given.
  EXPECT_EQ(oauth::authorize_address("Iv1.abc", 3000, "st", "ch"),
            "https://github.com/login/oauth/authorize?client_id=Iv1.abc&redirect_uri=http%3A%2F%2Flocalhost%3A3000%2F"
            "callback&state=st&code_challenge=ch&code_challenge_method=S256");
}

TEST(GithubOauthPage, ExactBytes) {
  const std::string ok_body =
      "<!doctype html><html lang=\"en\"><meta charset=\"utf-8\"><meta name=\"viewport\" "
      "content=\"width=device-width\"><title>GitHub connected \u00b7 Quorvane</title><body style=\"font:16px "
      "system-ui;max-width:560px;margin:18vh auto;padding:24px;color:#111;background:#fff\"><p>QUORVANE</p><h1>GitHub "
      "connected</h1><p>You can close this window and return to Quorvane.</p></body></html>";
  const std::string failed_body =
      "<!doctype html><html lang=\"en\"><meta charset=\"utf-8\"><meta name=\"viewport\" "
      "content=\"width=device-width\"><title>Connection not completed \u00b7 Quorvane</title><body style=\"font:16px "
      "system-ui;max-width:560px;margin:18vh auto;padding:24px;color:#111;background:#fff\"><p>QUORVANE</p><h1>"
      "Connection not completed</h1><p>Return to Quorvane to check the connection or try again.</p></body></html>";
  // Returns the body too, not just the head. The length counts bytes: the middle dot in the title
  // is two in UTF-8. The pages style themselves inline, which `default-src 'none'` would block
  // without the `style-src` exception.
  auto head = [](const std::string& status, const std::string& body) {
    return "HTTP/1.1 " + status +
           "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nContent-Security-Policy: default-src "
           "'none'; style-src 'unsafe-inline'; frame-ancestors 'none'\r\nX-Content-Type-Options: nosniff\r\n"
           "Connection: close\r\n\r\n" +
           body;
  };
  EXPECT_EQ(oauth::page(true), head("200 OK", ok_body));
  EXPECT_EQ(oauth::page(false), head("400 Bad Request", failed_body));
}

TEST(GithubOauthPeer, OnlyLoopbackPeers) {
  using asio::ip::make_address;
  EXPECT_TRUE(oauth::loopback_peer(make_address("127.0.0.1")));
  EXPECT_TRUE(oauth::loopback_peer(make_address("127.200.3.4")));
  EXPECT_TRUE(oauth::loopback_peer(make_address("::1")));
  EXPECT_FALSE(oauth::loopback_peer(make_address("10.0.0.1")));
  // An IPv4 loopback address mapped into IPv6 is not `::1`, and is refused.
  EXPECT_FALSE(oauth::loopback_peer(make_address("::ffff:127.0.0.1")));
  EXPECT_FALSE(oauth::loopback_peer(make_address("fe80::1")));
}
