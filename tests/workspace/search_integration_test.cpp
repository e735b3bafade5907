// Code search over a generated tree: the readers that run ahead give the
// answer a single thread gives, in walk order, and stop at the hit limit.

#include "workspace/search.hpp"

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "support/temp_dir.hpp"
#include "workspace/walk.hpp"

namespace fs = std::filesystem;
namespace ws = quorvane_lib::workspace;

TEST(Search, ReadersAheadAnswerWhatOneThreadAnswers) {
  quorvane_test::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  std::mt19937 random(11);
  for (int f = 0; f < 40; ++f) {
    for (int i = 0; i < 30; ++i) {
      const fs::path path = root / ("d" + std::to_string(f)) / ("f" + std::to_string(i) + ".c");
      fs::create_directories(path.parent_path());
      std::string text;
      const int lines = static_cast<int>(random() % 40);
      for (int l = 0; l < lines; ++l)
        text += (random() % 9 == 0 ? "int hit_" : "void other_") + std::to_string(l) + ";\n";
      if (random() % 13 == 0) text += "\xff";  // not UTF-8: never answered
      std::ofstream(path, std::ios::binary) << text;
    }
  }

  ws::SearchOptions all;
  all.hit_limit = std::numeric_limits<std::size_t>::max();
  all.readers = 0;
  const auto answer = ws::search(root, "hit_", all).value();
  const std::vector<ws::SearchHit> alone(answer.begin(), answer.end());
  ASSERT_EQ(alone.size(), answer.size());
  ASSERT_GT(alone.size(), 300u);

  // The walk order, and lines in order within each file.
  std::vector<std::string> order;
  for (const ws::FileEntry& e : ws::source_files(root)) order.push_back(e.relative());
  std::size_t position = 0;
  for (std::size_t i = 0; i < alone.size(); ++i) {
    while (position < order.size() && order[position] != alone[i].path) ++position;
    ASSERT_LT(position, order.size()) << "out of walk order: " << alone[i].path;
    if (i > 0 && alone[i - 1].path == alone[i].path) {
      EXPECT_LT(alone[i - 1].line, alone[i].line);
    }
  }

  for (unsigned readers : {1u, 3u, 8u}) {
    all.readers = readers;
    EXPECT_EQ(ws::search(root, "hit_", all).value(), answer) << readers;
    for (std::size_t limit : {std::size_t{1}, std::size_t{100}, alone.size() - 1}) {
      ws::SearchOptions some;
      some.readers = readers;
      some.hit_limit = limit;
      const auto cut = ws::search(root, "hit_", some).value();
      EXPECT_EQ(cut.size(), limit);
      EXPECT_EQ(std::vector<ws::SearchHit>(cut.begin(), cut.end()),
                std::vector<ws::SearchHit>(alone.begin(), alone.begin() + static_cast<std::ptrdiff_t>(limit)))
          << readers << " " << limit;
    }
  }
  EXPECT_TRUE(ws::search(root, "absent text", {}).value().empty());
}

// Files wait for a reader with their folders kept open: the walk runs only
// a little ahead of the readers, so a tree of many more folders than the
// process may hold descriptors is searched whole.
TEST(Search, ReadersBehindTheWalkHoldFewDescriptors) {
  quorvane_test::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  constexpr int folders = 3000;
  // Long enough that reading falls behind the walk.
  const std::string text = std::string(6000, 'x') + "\nint found;\n";
  for (int f = 0; f < folders; ++f) {
    const fs::path folder = root / ("a" + std::to_string(f % 10)) / ("b" + std::to_string(f));
    fs::create_directories(folder);
    std::ofstream(folder / "x.c") << text;
  }
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit low = before;
  low.rlim_cur = 250;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<std::size_t> counts;
  for (unsigned readers : {0u, 1u, 3u, 3u}) {
    ws::SearchOptions options;
    options.hit_limit = std::numeric_limits<std::size_t>::max();
    options.readers = readers;
    counts.push_back(ws::search(root, "found", options).value().size());
  }
  ::setrlimit(RLIMIT_NOFILE, &before);
  EXPECT_EQ(counts, (std::vector<std::size_t>(4, folders)));
}
