/*
 * Checks the assets served to the page against the web build on disk, which is the reference for
 * keys, bytes and script hashes. build_files turns the build directory into sorted keys, slurp
 * reads the file behind a key, and csp_source and split rebuild and take apart the page policy so
 * that it can be compared piece by piece. The build directory is read while the tests run, so it
 * must still hold the build that the assets were made from.
 */
#include "lib/assets.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace assets = quorvane_lib::assets;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Keys are paths relative to the build directory with a leading slash and forward slashes, so
// js/app.js becomes /js/app.js. Directory iteration has no defined order, hence the sort.
std::vector<std::string> build_files() {
  std::vector<std::string> keys;
  for (const auto& e : fs::recursive_directory_iterator(QUORVANE_WEB_BUILD_DIR)) {
    if (e.is_regular_file()) keys.push_back("/" + fs::relative(e.path(), QUORVANE_WEB_BUILD_DIR).generic_string());
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

std::string csp_source(const std::string& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  // The 32 digest bytes encode to 44 base64 characters, and EVP_EncodeBlock adds a terminating
  // zero, so 64 bytes leave room. The returned length leaves that zero out.
  unsigned char b64[64] = {};
  const int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
}

// Empty pieces are kept, and a text without the separator comes back as one piece. The separator
// must not be empty, or the search would stop advancing.
std::vector<std::string> split(const std::string& text, const std::string& sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const auto at = text.find(sep, start);
    // After the last separator `at` is npos, and substr clamps the huge count to the end of the
    // text.
    parts.push_back(text.substr(start, at - start));
    if (at == std::string::npos) break;
    start = at + sep.size();
  }
  return parts;
}

}  // namespace

TEST(Assets, EveryFileOfTheBuildDecompressesToItsExactBytes) {
  const auto files = build_files();
  ASSERT_FALSE(files.empty());
  // Compares order as well as content, so keys() has to list the assets sorted bytewise.
  ASSERT_EQ(std::vector<std::string>(assets::keys().begin(), assets::keys().end()), files);
  for (const auto& key : files) {
    auto asset = assets::lookup(key);
    ASSERT_TRUE(asset) << key;
    EXPECT_EQ(asset->key, key);
    // The leading slash is cut off because joining an absolute path would replace the build
    // directory instead of extending it.
    EXPECT_EQ(asset->bytes, slurp(fs::path(QUORVANE_WEB_BUILD_DIR) / key.substr(1))) << key;
  }
}

TEST(Assets, PagePolicyHasElevenDirectivesAndOneHashPerScript) {
  std::vector<std::string> expected_hashes;
  for (const auto& key : build_files()) {
    if (key.ends_with(".js"))
      expected_hashes.push_back(csp_source(slurp(fs::path(QUORVANE_WEB_BUILD_DIR) / key.substr(1))));
  }
  // The policy must list its hashes in this same sorted order, since the vectors are compared
  // element by element.
  std::sort(expected_hashes.begin(), expected_hashes.end());
  ASSERT_FALSE(expected_hashes.empty());

  auto page = assets::lookup("/index.html");
  ASSERT_TRUE(page);
  ASSERT_TRUE(page->policy);
  EXPECT_EQ(page->mime, "text/html");
  const auto directives = split(*page->policy, "; ");
  ASSERT_EQ(directives.size(), 11u);
  const std::vector<std::string> fixed = {"default-src 'self'",
                                          "",
                                          "style-src 'self' 'unsafe-inline'",
                                          "img-src 'self' data:",
                                          "font-src 'self' data:",
                                          "connect-src 'none'",
                                          "worker-src 'self' blob:",
                                          "frame-src 'none'",
                                          "object-src 'none'",
                                          "base-uri 'self'",
                                          "form-action 'none'"};
  for (std::size_t i = 0; i < fixed.size(); ++i) {
    // The script directive depends on the build's hashes, so it is skipped here and checked in
    // parts below.
    if (i != 1) {
      EXPECT_EQ(directives[i], fixed[i]);
    }
  }
  auto script = split(directives[1], " ");
  // Guards the begin() + 2 below, which steps over the directive name and 'self'.
  ASSERT_GE(script.size(), 2u);
  EXPECT_EQ(script[0], "script-src");
  EXPECT_EQ(script[1], "'self'");
  std::vector<std::string> hashes(script.begin() + 2, script.end());
  EXPECT_EQ(hashes, expected_hashes);
}

TEST(Assets, LookupResolvesRequestPaths) {
  struct Case {
    std::string path;
    std::string key;
  };
  // %6D and %61 decode to m and a, and one trailing slash is ignored. An unknown path, a broken
  // escape such as %ZZ and a byte that is not UTF-8 such as %FF all fall back to the page.
  const std::vector<Case> cases = {
      {"/", "/index.html"},           {"", "/index.html"},
      {"/index.html", "/index.html"}, {"/index.html/", "/index.html"},
      {"/settings", "/index.html"},   {"/%6Dark.svg", "/mark.svg"},
      {"/m%61rk.svg/", "/mark.svg"},  {"/a%ZZ", "/index.html"},
      {"/%FF", "/index.html"},
  };
  for (const auto& c : cases) {
    auto asset = assets::lookup(c.path);
    ASSERT_TRUE(asset) << c.path;
    EXPECT_EQ(asset->key, c.key) << c.path;
    EXPECT_EQ(asset->policy.has_value(), c.key.ends_with(".html")) << c.path;
  }
}

// The brand image the page shows and the window's icon: the build's
// 256-pixel application icon, a PNG, served as an image.
TEST(Assets, TheApplicationIconIsServedAsA256PixelPng) {
  auto asset = assets::lookup("/app-icon.png");
  ASSERT_TRUE(asset);
  EXPECT_EQ(asset->key, "/app-icon.png");
  EXPECT_EQ(asset->mime, "image/png");
  const std::string& png = asset->bytes;
  // The signature takes 8 bytes, the chunk length 4, its name 4, and width and height 4 each,
  // which ends at byte 24.
  ASSERT_GT(png.size(), 24u);
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  // Width and height, big-endian, right after the header's name.
  EXPECT_EQ(png.substr(16, 8), std::string("\0\0\x01\0\0\0\x01\0", 8));
}

TEST(Assets, ScriptsAreServedAsJavaScriptWithoutPolicy) {
  int scripts = 0;
  for (auto key : assets::keys()) {
    if (!key.ends_with(".js")) continue;
    ++scripts;
    auto asset = assets::lookup(key);
    ASSERT_TRUE(asset);
    EXPECT_EQ(asset->mime, "text/javascript");
    EXPECT_FALSE(asset->policy);
  }
  // Without this, a build with no scripts would pass the loop unchecked.
  EXPECT_GT(scripts, 0);
}
