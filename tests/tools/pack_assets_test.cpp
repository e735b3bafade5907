// The build's packer of the embedded front end, run as the build runs it.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

// Holds the index as text rather than a path, because the folder it was written to is gone once
// `pack` returns.
struct Packed {
  quorvane_test::Finished run;
  bool index_written = false;
  std::string index;
};

// Packs a web build made of `files` (key without the leading "/" to text).
Packed pack(const std::map<std::string, std::string>& files) {
  // Input and outputs share this folder, new for each call, so an index found afterwards can only
  // come from this run.
  quorvane_test::TempDir dir;
  for (const auto& [key, text] : files) {
    const fs::path path = dir / ("web/" + key);
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  Packed packed;
  packed.run = quorvane_test::run_process(
      {QUORVANE_PACK_ASSETS, (dir / "web").string(), (dir / "assets.bin").string(), (dir / "index.cpp").string()}, {});
  packed.index_written = fs::exists(dir / "index.cpp");
  // `index` stays empty when the packer wrote none, so check `index_written` before reading
  // meaning into it.
  if (packed.index_written) {
    std::ifstream in(dir / "index.cpp");
    packed.index.assign(std::istreambuf_iterator<char>(in), {});
  }
  return packed;
}

std::string page(const std::string& head, const std::string& body = "<div id=\"root\"></div>") {
  return "<!doctype html>\n<html lang=\"en\">\n<head>\n" + head + "\n</head>\n<body>\n" + body + "\n</body>\n</html>\n";
}

const std::string module_script = "<script type=\"module\" crossorigin src=\"./assets/index-1a2b.js\"></script>";

// The look-alikes here must not be taken for inline script: a script tag inside a comment or a CSS
// string, and `onion="x"` in plain text. Upper-case tags and single-quoted addresses must still be
// read as loading a file.
TEST(PackAssets, PagesThatOnlyLoadScriptFilesArePacked) {
  const auto packed = pack({
      {"index.html", page(module_script + "\n<link rel=\"stylesheet\" href=\"./assets/index.css\">",
                          "<!-- <script>not markup</script> -->\n<p>1 < 2 and onion=\"x\" as text</p>\n"
                          "<a href=\"https://example.test/\">link</a>")},
      {"assets/index-1a2b.js", "console.log('hi')"},
      {"assets/index.css", "body{}"},
      {"docs/help.html",
       page("<SCRIPT SRC='../assets/index-1a2b.js' defer></SCRIPT>", "<style>p::before{content:\"<script>\"}</style>")},
  });
  EXPECT_EQ(packed.run.status, 0) << packed.run.err;
  EXPECT_EQ(packed.run.err, "");
  ASSERT_TRUE(packed.index_written);
  // Both pages load the same script file, and the count is still 1.
  EXPECT_NE(packed.index.find("script_hash_count = 1;"), std::string::npos) << packed.index;
}

TEST(PackAssets, AnInlineScriptFailsTheBuild) {
  struct Case {
    const char* name;
    std::string key;
    std::string html;
    // Matched as a part of the message, so a case may give only its beginning.
    std::string said;  // the page, line and kind in the message
  };
  const std::vector<Case> cases = {
      {"a script element", "index.html", page(module_script + "\n<script>window.x = 1</script>"),
       "/index.html line 5 holds inline script, a <script> element without src"},
      {"an inline module", "index.html", page("<script type=\"module\">import './assets/index-1a2b.js'</script>"),
       "/index.html line 4 holds inline script, a <script> element without src"},
      {"upper case, no text", "index.html", page("<SCRIPT></SCRIPT>"), "/index.html line 4 holds inline script"},
      {"a handler attribute", "index.html", page(module_script, "<img src=\"x.png\" onerror=\"go()\">"),
       "/index.html line 7 holds inline script, a handler attribute (onerror)"},
      {"a javascript: address", "index.html", page(module_script, "<a href=' JavaScript:go()'>go</a>"),
       "/index.html line 7 holds inline script, a javascript: address"},
      {"another page of the build", "help/page.html", page("<script>1</script>"),
       "/help/page.html line 4 holds inline script"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> files = {{"index.html", page(module_script)},
                                                {"assets/index-1a2b.js", "console.log('hi')"}};
    // A case for `index.html` replaces the good page, while `help/page.html` is added beside it,
    // which shows that pages other than the index are checked too.
    files[c.key] = c.html;
    const auto packed = pack(files);
    EXPECT_EQ(packed.run.status, 1);
    EXPECT_NE(packed.run.err.find(c.said), std::string::npos) << packed.run.err;
    EXPECT_NE(packed.run.err.find("the page policy allows only the packed script files"), std::string::npos);
    // A refused build must leave no index behind, besides ending with status 1.
    EXPECT_FALSE(packed.index_written);
  }
}

}  // namespace
