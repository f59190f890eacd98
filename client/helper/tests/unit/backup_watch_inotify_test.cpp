#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <set>

#include "backup/watch_inotify.h"
#include "testutil.h"
#include "user_namespace.h"

using namespace vq;
using namespace vq::backup::watch;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

struct InotifyTest : ::testing::Test {
    test::TempDir tmp;
    fs::path root = tmp / "root";
    std::shared_ptr<PathChannel> chan = PathChannel::create();
    std::unique_ptr<RootWatcher> watcher;
    std::set<std::string> markers;

    void SetUp() override {
        fs::create_directories(root / "sub");
        auto w = RootWatcher::start(root, chan->sender(), [](std::string_view name, size_t) {
            return name == ".talk" || name == "node_modules";
        });
        ASSERT_TRUE(w) << w.error().text;
        watcher = std::move(*w);
    }
    static void put(const fs::path& p) { std::ofstream(p) << "x"; }

    // Collects paths until `marker` arrives (a generous limit, no timing luck): what
    // came before it is what the changes before the marker produced.
    std::set<std::string> until(const fs::path& marker) {
        markers.insert(marker.string());
        std::set<std::string> got;
        for (auto stop = std::chrono::steady_clock::now() + 20s;
             std::chrono::steady_clock::now() < stop;) {
            std::string p;
            if (chan->recv(100ms, p) != PathSource::Recv::Path) continue;
            if (p == marker.string()) return got;
            if (markers.contains(p)) continue;  // the rest of an earlier marker's events
            got.insert(p.substr(root.string().size()));
        }
        ADD_FAILURE() << "marker never came: " << marker;
        return got;
    }
    std::set<std::string> after_marker(const std::string& name) {
        put(root / name);
        return until(root / name);
    }
};

TEST_F(InotifyTest, ReportsNewAndNestedFiles) {
    put(root / "new.txt");
    EXPECT_TRUE(after_marker("m1").contains("/new.txt"));

    fs::create_directories(root / "a/b/c");
    put(root / "a/b/c/f1");
    put(root / "a/b/f2");
    auto got = after_marker("m2");
    for (const char* p : {"/a", "/a/b/c/f1", "/a/b/f2"}) EXPECT_TRUE(got.contains(p)) << p;

    // Later writes deep down are seen through the watches placed on the way.
    put(root / "a/b/c/f3");
    EXPECT_TRUE(after_marker("m3").contains("/a/b/c/f3"));
}

TEST_F(InotifyTest, FollowsFoldersMovedInAndRenamed) {
    fs::create_directories(tmp / "outside/deep");
    put(tmp / "outside/deep/old.txt");
    fs::rename(tmp / "outside", root / "in");
    auto got = after_marker("m1");
    EXPECT_TRUE(got.contains("/in/deep/old.txt"));

    fs::rename(root / "in", root / "sub/renamed");
    after_marker("m2");
    put(root / "sub/renamed/deep/late.txt");
    EXPECT_TRUE(after_marker("m3").contains("/sub/renamed/deep/late.txt"));

    // Moved out: no longer ours.
    fs::rename(root / "sub/renamed", tmp / "gone");
    after_marker("m4");
    put(tmp / "gone/deep/after.txt");
    EXPECT_EQ(after_marker("m5"), std::set<std::string>{});
}

TEST_F(InotifyTest, RemovalsAndSkippedFoldersReportNothing) {
    put(root / "sub/doomed");
    after_marker("m1");
    fs::remove(root / "sub/doomed");
    fs::remove_all(root / "sub");
    EXPECT_EQ(after_marker("m2"), std::set<std::string>{});

    fs::create_directories(root / ".talk");
    after_marker("m3");
    put(root / ".talk/chat.log");
    EXPECT_EQ(after_marker("m4"), std::set<std::string>{});
}

TEST(WatchSetTest, MissingRootFailsAloneWithText) {
    test::TempDir tmp;
    fs::create_directories(tmp / "a");
    fs::create_directories(tmp / "c");
    std::vector<backup::scan::BackupRoot> roots = {
        {"1", tmp / "a", {}}, {"2", tmp / "missing", {}}, {"3", tmp / "c", {}}};
    auto set = WatchSet::start(roots, *SystemClock::shared());
    EXPECT_EQ(set->watching(), 2u);
    ASSERT_EQ(set->failed().size(), 1u);
    EXPECT_EQ(set->failed()[0].root, tmp / "missing");
    EXPECT_EQ(set->failed()[0].error, "No such file or directory");
    EXPECT_TRUE(set->collect_failures().empty());
}

// The watch limit is per user namespace: a child process in a namespace of its own
// lowers it there, leaving the host's setting alone.
TEST(WatchSetTest, WatchLimitFailsTheRootWithItsText) {
    test::TempDir tmp;
    for (int i = 0; i < 8; ++i) fs::create_directories(tmp / "big" / ("d" + std::to_string(i)));
    fs::create_directories(tmp / "small");
    const fs::path report = tmp / "report.txt";
    auto outcome = test::in_user_namespace(4, [&] {
        std::vector<backup::scan::BackupRoot> roots = {{"1", tmp / "small", {}},
                                                       {"2", tmp / "big", {}}};
        auto set = WatchSet::start(roots, *SystemClock::shared());
        std::ofstream out(report);
        out << set->watching() << "\n";
        for (const auto& f : set->failed())
            out << f.root.filename().string() << "|" << f.error << "\n";
        // A folder made later that passes the limit fails the root that was watched.
        std::error_code ec;
        fs::create_directories(tmp / "small/x/y/z/w", ec);
        if (ec) out << ec.message() << "\n";
        std::vector<WatchSet::Failed> later;
        for (int i = 0; i < 2000 && later.empty(); ++i) {
            later = set->collect_failures();
            if (later.empty()) ::usleep(10'000);
        }
        out << set->watching() << "\n";
        for (const auto& f : later) out << f.root.filename().string() << "|" << f.error << "\n";
    });
    if (outcome == test::ChildOutcome::NoUserNamespaces) GTEST_SKIP() << "no user namespaces here";
    ASSERT_EQ(outcome, test::ChildOutcome::Done);
    std::ifstream in(report);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    const std::string limit = "|inotify watch limit reached (fs.inotify.max_user_watches = 4)\n";
    EXPECT_EQ(text, "1\nbig" + limit + "0\nsmall" + limit);
}

}  // namespace
