// The tools through the gateway commands in a tree a hostile repository or
// another process shapes: a folder swapped for a link to the outside while a
// tool runs (nothing outside may be read, captured or removed), devices,
// pipes and sockets where files are expected (refused before they are read),
// the temporaries of writes an earlier process was killed in, and a system
// that will not start another thread.

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "support/dispatch_harness.hpp"
#include "support/workspace_fixture.hpp"
#include "workspace/files.hpp"
#include "workspace/search.hpp"

namespace fs = std::filesystem;
namespace ws = quorvane_lib::workspace;
using nlohmann::json;
using quorvane_test::get;
using quorvane_test::put;

namespace {

constexpr int bulk_files = 3'000;
constexpr std::string_view canary = "CANARY-OUTSIDE";

// An open workspace driven through the dispatcher.
struct GatewayWorkspace : quorvane_test::ToolWorkspace {
  quorvane_test::DispatchHarness h{native};

  // prepare, approve where asked, execute.
  std::expected<json, std::string> run(const std::string& tool, json args) {
    auto pending = h.call("tool_prepare", {{"tool", tool}, {"args", std::move(args)}, {"agentId", "agent-1"}});
    if (!pending) return pending;
    const std::string id = (*pending)["id"];
    if ((*pending)["needsApproval"] == true) {
      if (auto decided = h.call("tool_decide", {{"id", id}, {"approved", true}}); !decided) return decided;
    }
    return h.call("tool_execute", {{"id", id}});
  }
};

// A workspace whose folder "bulk" holds many small files, and a folder
// outside it with the same names holding the canary.
struct SwapWorkspace : GatewayWorkspace {
  fs::path outside;
  fs::path moved;

  SwapWorkspace() {
    outside = dir / "outside";
    moved = dir / "moved";
    for (int i = 0; i < bulk_files; ++i) {
      const std::string name = "f" + std::to_string(i) + ".txt";
      put(root / "bulk" / name, "plain text\n");
      put(outside / name, std::string(canary) + "\n");
    }
  }
};

// Swaps `folder` for a link to `target` (the real folder moves to `moved`)
// as soon as the first file inside it is opened: the moment a walk has
// entered the folder and reads its files.
class SwapOnFirstOpen {
 public:
  SwapOnFirstOpen(fs::path folder, fs::path target, fs::path moved)
      : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)), folder_(std::move(folder)) {
    EXPECT_GE(fd_, 0);
    EXPECT_GE(::inotify_add_watch(fd_, folder_.c_str(), IN_OPEN), 0);
    thread_ = std::thread([this, target = std::move(target), moved = std::move(moved)] {
      alignas(inotify_event) char buffer[4096];
      while (!stop_) {
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n <= 0) {
          std::this_thread::sleep_for(std::chrono::microseconds(50));
          continue;
        }
        for (ssize_t at = 0; at < n;) {
          const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
          at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
          if (event->len == 0 || (event->mask & IN_ISDIR)) continue;
          fs::rename(folder_, moved);
          fs::create_directory_symlink(target, folder_);
          swapped_ = true;
          return;
        }
      }
    });
  }
  ~SwapOnFirstOpen() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  bool swapped() const { return swapped_; }

 private:
  int fd_;
  fs::path folder_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> swapped_{false};
  std::thread thread_;
};

}  // namespace

TEST(SwapRace, CodeSearchNeverReadsThroughAFolderSwappedDuringTheWalk) {
  SwapWorkspace w;
  SwapOnFirstOpen swap(w.root / "bulk", w.outside, w.moved);
  auto found = w.run("search_codebase", {{"query", std::string(canary)}});
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(swap.swapped());
  EXPECT_EQ(*found, json::array()) << found->dump().substr(0, 400);
}

TEST(SwapRace, ACheckpointNeverCapturesThroughAFolderSwappedDuringTheWalk) {
  SwapWorkspace w;
  SwapOnFirstOpen swap(w.root / "bulk", w.outside, w.moved);
  auto stored = w.run("create_checkpoint", {{"label", "race"}});
  ASSERT_TRUE(stored) << stored.error();
  ASSERT_TRUE(swap.swapped());
  auto db = w.native->db.lock();
  auto row = (**db).prepare("SELECT data FROM checkpoints WHERE id=?1");
  ASSERT_TRUE(row);
  ASSERT_TRUE(row->bind(1, std::string_view((*stored)["id"].get_ref<const std::string&>())));
  ASSERT_TRUE(*row->step());
  const std::string data = row->column_text(0).value_or("");
  EXPECT_EQ(data.find(canary), std::string::npos);
  EXPECT_NE(data.find("plain text"), std::string::npos);
}

// The folder of the deleted file flips between itself and a link to the
// outside folder while deletions run: the check before a deletion may see
// either, and the removal must never land outside.
TEST(SwapRace, DeleteFileNeverRemovesThroughAFolderSwappedAfterTheCheck) {
  quorvane_test::ToolWorkspace base;
  quorvane_test::DispatchHarness h(base.native);
  const fs::path outside = base.dir / "outside";
  const fs::path sub = base.root / "sub";
  const fs::path real = base.dir / "real";
  const fs::path link = base.dir / "link";
  put(outside / "victim.txt", "outside\n");
  fs::create_directories(sub);
  fs::create_directory_symlink(outside, link);
  // The real folder is written through its own descriptor, wherever it is.
  const int folder = ::open(sub.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);

  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    while (!stop) {
      // sub: real -> link -> real; each rename is atomic.
      fs::rename(sub, real);
      fs::rename(link, sub);
      std::this_thread::yield();
      fs::rename(sub, link);
      fs::rename(real, sub);
      std::this_thread::yield();
    }
  });

  const std::string text = "inside\n";
  int deleted = 0;
  // Six seconds of the race, and on past them until one deletion got
  // through: a busy machine gets through fewer rounds in that time. The
  // hang guard ends it regardless.
  const auto started = std::chrono::steady_clock::now();
  const auto racing = [&] {
    const auto spent = std::chrono::steady_clock::now() - started;
    return spent < std::chrono::seconds(120) && (spent < std::chrono::seconds(6) || deleted == 0);
  };
  while (racing() && deleted < 400 && fs::exists(outside / "victim.txt")) {
    const int fd = ::openat(folder, "victim.txt", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
    auto pending = h.call("tool_prepare", {{"tool", "delete_file"},
                                           {"args", {{"path", "sub/victim.txt"}, {"expectedHash", ws::hash(text)}}},
                                           {"agentId", "agent-1"}});
    if (!pending) continue;
    const std::string id = (*pending)["id"];
    ASSERT_TRUE(h.call("tool_decide", {{"id", id}, {"approved", true}}));
    if (h.call("tool_execute", {{"id", id}})) ++deleted;
  }
  stop = true;
  flipper.join();
  ::close(folder);
  EXPECT_EQ(get(outside / "victim.txt"), "outside\n") << "after " << deleted << " deletions inside";
  EXPECT_GT(deleted, 0);
}

TEST(SpecialFiles, DevicesPipesAndSocketsAreRefusedBeforeTheyAreRead) {
  GatewayWorkspace w;
  struct Node {
    std::string name;
    bool made;
  };
  std::vector<Node> nodes;
  // A device that never ends (as /dev/zero); making one needs the right to.
  nodes.push_back({"zero", ::mknod((w.root / "zero").c_str(), S_IFCHR | 0666, makedev(1, 5)) == 0});
  nodes.push_back({"pipe", ::mkfifo((w.root / "pipe").c_str(), 0666) == 0});
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = (w.root / "socket").string();
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  socket_path.copy(address.sun_path, socket_path.size());
  nodes.push_back({"socket", ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0});
  // A writer keeps the pipe full, so a read of it would never end.
  const int writer = ::open((w.root / "pipe").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  const std::string filler(4096, 'x');
  while (::write(writer, filler.data(), filler.size()) > 0) {
  }

  const std::string empty_hash = ws::hash("");
  for (const Node& node : nodes) {
    if (!node.made) continue;
    struct Case {
      std::string tool;
      json args;
    };
    const std::vector<Case> cases = {
        {"read_file", {{"path", node.name}}},
        {"write_file", {{"path", node.name}, {"content", "new"}, {"expectedHash", empty_hash}}},
        {"edit_file", {{"path", node.name}, {"oldText", "x"}, {"newText", "y"}, {"expectedHash", empty_hash}}},
        {"delete_file", {{"path", node.name}, {"expectedHash", empty_hash}}},
    };
    for (const Case& c : cases) {
      auto answer = w.run(c.tool, c.args);
      ASSERT_FALSE(answer) << node.name << " " << c.tool << ": " << answer->dump();
      EXPECT_EQ(answer.error(), ws::not_regular_text) << node.name << " " << c.tool;
    }
    struct stat info {};
    ASSERT_EQ(::lstat((w.root / node.name).c_str(), &info), 0) << node.name;
    EXPECT_FALSE(S_ISREG(info.st_mode)) << node.name << " was replaced";
  }
  // The file tools are free again: nothing holds their lock.
  put(w.root / "plain.txt", "text");
  auto read = w.run("read_file", {{"path", "plain.txt"}});
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ((*read)["content"], "text");
  ::close(writer);
  ::close(listener);
}

TEST(Leftovers, TemporariesOfAnEarlierProcessAreHiddenAndRemovedWhenTheWorkspaceOpens) {
  GatewayWorkspace w;
  const std::string stale = ".quorvane-0f8fad5b-d9cb-469f-a165-70867728950e.tmp";
  const std::string fresh = ".quorvane-7c9e6679-7425-40de-944b-e07fc1f90ae7.tmp";
  const std::string alike = ".quorvane-notes.tmp";  // not the temporary form: a file of the project
  for (const fs::path& folder : {w.root, w.root / "src"}) {
    put(folder / stale, "half written TEXT");
    put(folder / fresh, "being written TEXT");
    put(folder / alike, "kept TEXT");
    // Last changed an hour before this process started.
    const struct timespec times[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (folder / stale).c_str(), times, 0), 0);
  }
  put(w.root / "src/a.txt", "TEXT");

  // Neither listings nor search nor checkpoints show any temporary.
  auto listing = w.h.call("directory_list", {{"path", "src"}});
  ASSERT_TRUE(listing) << listing.error();
  std::vector<std::string> names;
  for (const auto& e : *listing) names.push_back(e["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{alike, "a.txt"}));
  auto listed = w.run("list_directory", {{"path", "."}});
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->dump().find("0f8fad5b"), std::string::npos) << listed->dump();
  EXPECT_EQ(listed->dump().find("7c9e6679"), std::string::npos) << listed->dump();
  EXPECT_NE(listed->dump().find(alike), std::string::npos) << listed->dump();
  auto found = w.run("search_codebase", {{"query", "TEXT"}});
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->dump().find("written"), std::string::npos) << found->dump();
  EXPECT_NE(found->dump().find("kept"), std::string::npos) << found->dump();

  // Opening the workspace again removes the stale ones only.
  ASSERT_TRUE(ws::set_workspace(*w.native, w.root));
  for (const fs::path& folder : {w.root, w.root / "src"}) {
    EXPECT_FALSE(fs::exists(folder / stale)) << folder;
    EXPECT_TRUE(fs::exists(folder / fresh)) << folder;
    EXPECT_TRUE(fs::exists(folder / alike)) << folder;
  }
}

// The search's reader threads cannot start (the process may start no more):
// the readers that did start are joined and the tool answers an error; the
// process lives on. Run in a process of its own, whose limit is lowered.
[[noreturn]] static void search_without_threads() {
  GatewayWorkspace w;
  put(w.root / "a.txt", "needle\n");
  auto pending =
      w.h.call("tool_prepare", {{"tool", "search_codebase"}, {"args", {{"query", "needle"}}}, {"agentId", "agent-1"}});
  if (!pending) std::_Exit(2);
  // One task per process from here on. The limit binds only a user other
  // than root, so root goes on as nobody (and may still read the tree).
  const rlimit one{1, 1};
  ::setrlimit(RLIMIT_NPROC, &one);
  if (::geteuid() == 0) {
    fs::permissions(w.dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec |
                                      fs::perms::group_read | fs::perms::others_read);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) std::_Exit(3);
  }
  auto answer = w.h.call("tool_execute", {{"id", (*pending)["id"]}});
  const bool refused = !answer && answer.error().starts_with(ws::readers_text);
  std::fprintf(stderr, "%s\n", answer ? answer->dump().c_str() : answer.error().c_str());
  std::_Exit(refused ? 0 : 1);
}

TEST(ReaderThreads, ASearchWhoseReadersCannotStartAnswersAnError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(search_without_threads(), ::testing::ExitedWithCode(0), "Code search could not start its reader threads");
}
