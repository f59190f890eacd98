#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "backup/scan.h"
#include "netns.h"
#include "testutil.h"
#include "vq/common/files.h"

using namespace vq;
using namespace vq::backup;
using namespace vq::backup::scan;
namespace fs = std::filesystem;

extern char** environ;

namespace {

struct Tree : ::testing::Test {
    test::TempDir tmp;
    fs::path root_dir = tmp / "root";
    BackupRoot root{"r1", root_dir, {}};
    BackupIndex index{tmp / "backup_index.jsonl"};
    ScanStats stats;
    RootScanReport report;
    std::atomic<bool> cancel{false};

    Tree() { fs::create_directories(root_dir); }
    void put(const std::string& rel, std::string_view content = "data") {
        fs::path p = root_dir / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    }
    std::vector<PendingFile> walk(ScanLimits limits = {}) {
        return scan_root(root, index, limits, stats, cancel, report);
    }
    std::vector<std::string> walk_rel(ScanLimits limits = {}) {
        std::vector<std::string> out;
        for (const auto& f : walk(limits)) out.push_back(f.rel_path);
        std::sort(out.begin(), out.end());
        return out;
    }
    void record_all(const std::vector<PendingFile>& files) {
        for (const auto& f : files)
            ASSERT_TRUE(index.record({root.id, f.rel_path, f.size, f.mtime_ms, 1, "t"}));
    }
    void set_mtime(const std::string& rel, time_t sec) {
        timespec ts[2] = {{sec, 0}, {sec, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (root_dir / rel).c_str(), ts, 0), 0);
    }
};

// Entry names of a folder in the order the system lists them.
std::vector<std::string> listing(const fs::path& dir) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    while (auto* e = ::readdir(d))
        if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..")
            names.emplace_back(e->d_name);
    ::closedir(d);
    return names;
}

}  // namespace

TEST(ScanRules, ExclusionTable) {
    const std::vector<std::string> none;
    const std::vector<std::string> secret = {"Secret", "a/b", ""};
    struct Case {
        const char* name;
        bool with_secret;
        bool excluded;
    } cases[] = {
        {"report.TMP", false, true},
        {"x.tmp", false, true},
        {"a.Temp", false, true},
        {"f.crdownload", false, true},
        {"v.part", false, true},
        {"v.PARTIAL", false, true},
        {"~$a.docx", false, true},
        {".~lock.a.odt#", false, true},
        {"tmpfile", false, false},
        {"part", false, false},
        {"Build", false, true},
        {"NODE_MODULES", false, true},
        {"target", false, true},
        {"Thumbs.DB", false, true},
        {".git", false, true},
        {"backup_index.jsonl", false, true},
        {"backup_index.jsonl.tmp", false, true},
        {"dax_service.log", false, true},
        {"secret", true, true},
        {"SECRET", true, true},
        {"Secret", false, false},
        {"a/b", true, false},
        {"b", true, false},
        {"System", false, false},
        {"문서", false, false},
        {".talk", false, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_excluded(c.name, c.with_secret ? secret : none), c.excluded) << c.name;
}

TEST(ScanRules, VolumeRoots) {
    struct Case {
        const char* path;
        bool volume;
    } cases[] = {
        {"/", true},
        {"/Volumes/Backup", true},
        {"/Volumes/Backup/", true},
        {"/media/usb", true},
        {"/mnt/disk", true},
        {"/media/alice/usb", true},
        {"/run/media/alice/usb", true},
        {"/Volumes", false},
        {"/mnt", false},
        {"/Volumes/Backup/sub", false},
        {"/media/alice/usb/sub", false},
        {"/run/media/alice", false},
        {"/home/alice", false},
        {"home/alice", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_volume_root(c.path), c.volume) << c.path;
    EXPECT_TRUE(is_volume_root_name("system"));
    EXPECT_TRUE(is_volume_root_name("Program Files (x86)"));
    EXPECT_FALSE(is_volume_root_name("Documents"));
}

TEST_F(Tree, ExcludedNamesEmptyFilesAndTalkFolders) {
    root.excludes = {"Secret"};
    put("keep.txt");
    put("tmpnotes.txt");
    put("empty.txt", "");
    put("x.tmp");
    put("~$a.docx");
    put("node_modules/pkg/index.js");
    put("deep/Build/out.o");
    put("deep/target");  // a file with a built-in folder name
    put("deep/secret/plans.txt");
    put("deep/SECRET");
    put("deep/.talk/msg.json");
    put("a/b/.TALK/msg.json");
    put("deep/.talk2/ok.txt");
    put("c/.talk");  // a file of that name is not excluded
    EXPECT_EQ(walk_rel(), (std::vector<std::string>{"c/.talk", "deep/.talk2/ok.txt", "keep.txt",
                                                    "tmpnotes.txt"}));
    EXPECT_EQ(report.talk_excluded, 2u);
    EXPECT_EQ(report.denied_dirs, 0u);
    EXPECT_FALSE(report.describe());
    EXPECT_EQ(stats.collected.load(), 4u);
    EXPECT_EQ(stats.scanned.load(), 5u);  // the four and the empty file
    // x.tmp, ~$a.docx, node_modules, Build, target, secret, SECRET, two .talk, empty.txt
    EXPECT_EQ(stats.skipped.load(), 10u);
}

TEST_F(Tree, IndexedFilesAreSkippedUntilTouchedOrResized) {
    put("a.txt", "12345");
    put("sub/b.txt", "abc");
    set_mtime("a.txt", 1'700'000'000);
    auto first = walk();
    ASSERT_EQ(first.size(), 2u);
    for (const auto& f : first)
        if (f.rel_path == "a.txt") {
            EXPECT_EQ(f.size, 5u);
            EXPECT_EQ(f.mtime_ms, 1'700'000'000'000);
            EXPECT_EQ(f.abs_path, (root_dir / "a.txt").string());
        }
    record_all(first);
    EXPECT_TRUE(walk().empty());

    set_mtime("a.txt", 1'700'000'001);
    EXPECT_EQ(walk_rel(), std::vector<std::string>{"a.txt"});
    put("sub/b.txt", "abcd");
    EXPECT_EQ(walk_rel(), (std::vector<std::string>{"a.txt", "sub/b.txt"}));
    set_mtime("sub/b.txt", -5);  // before the epoch
    auto files = walk();
    for (const auto& f : files)
        if (f.rel_path == "sub/b.txt") {
            EXPECT_EQ(f.mtime_ms, 0);
        }
}

TEST_F(Tree, WalkOrderFilesAsListedThenLastListedFolderFirst) {
    for (const char* d : {"d1", "d2", "d3"}) put(std::string(d) + "/f.txt");
    for (const char* f : {"f1", "f2", "f3"}) put(f);
    std::vector<std::string> want, folders;
    for (const auto& n : listing(root_dir)) {
        if (fs::is_directory(root_dir / n))
            folders.push_back(n + "/f.txt");
        else
            want.push_back(n);
    }
    want.insert(want.end(), folders.rbegin(), folders.rend());
    std::vector<std::string> got;
    for (const auto& f : walk()) got.push_back(f.rel_path);
    EXPECT_EQ(got, want);
}

TEST_F(Tree, DepthAndCountLimits) {
    std::string rel;
    for (int depth = 0; depth <= 66; ++depth) {
        put(rel + "f" + std::to_string(depth));
        rel += "d/";
    }
    auto files = walk();
    EXPECT_EQ(files.size(), 65u);  // folders 0..64 below the root are read, 65 is not
    for (const auto& f : files) EXPECT_NE(f.rel_path.find("f"), std::string::npos);
    EXPECT_TRUE(std::none_of(files.begin(), files.end(),
                             [](const PendingFile& f) { return f.rel_path.ends_with("f65"); }));

    fs::remove_all(root_dir);
    for (int i = 0; i < 2100; ++i) put("many/" + std::to_string(i));
    EXPECT_EQ(walk().size(), 2000u);
    EXPECT_EQ(walk({SIZE_MAX, kMaxDepth}).size(), 2100u);
}

TEST_F(Tree, CancelStopsTheWalk) {
    put("a.txt");
    cancel = true;
    EXPECT_TRUE(walk().empty());
    EXPECT_EQ(stats.scanned.load(), 0u);
}

TEST_F(Tree, LinksAreSkippedByTheWalkAndCheckedByCheckOne) {
    fs::path outside = tmp / "outside.txt";
    std::ofstream(outside) << "secret";
    put("inside.txt", "12345678");
    fs::create_directories(root_dir / "sub");
    fs::create_symlink(outside, root_dir / "out_link");
    fs::create_symlink("../inside.txt", root_dir / "sub/in_link");
    fs::create_directory_symlink(tmp.path(), root_dir / "dir_link");

    EXPECT_EQ(walk_rel(), std::vector<std::string>{"inside.txt"});
    EXPECT_EQ(stats.skipped.load(), 3u);

    EXPECT_FALSE(check_one(root, root_dir / "out_link", index));
    EXPECT_FALSE(check_one(root, root_dir / "dir_link/outside.txt", index));
    auto in = check_one(root, root_dir / "sub/in_link", index);
    ASSERT_TRUE(in);
    EXPECT_EQ(in->rel_path, "sub/in_link");
    EXPECT_EQ(in->abs_path, fs::canonical(root_dir / "inside.txt").string());
    EXPECT_EQ(in->size, 8u);
}

TEST_F(Tree, CheckOneRules) {
    root.excludes = {"Secret"};
    put("docs/a.txt", "abc");
    put("docs/b.tmp");
    put("Secret/x.txt");
    put("p/.talk/m.json");
    put("p/.talk");  // never both, but the rule looks only at folders above the file
    put("e.txt", "");
    fs::create_directories(root_dir / "folder");
    auto a = check_one(root, root_dir / "docs/a.txt", index);
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, (PendingFile{(root_dir / "docs/a.txt").string(), "docs/a.txt", 3, a->mtime_ms}));
    EXPECT_TRUE(check_one(root, root_dir.string() + "//docs/./a.txt", index));
    for (const char* rel :
         {"docs/b.tmp", "Secret/x.txt", "p/.talk/m.json", "e.txt", "folder", "missing.txt", ""})
        EXPECT_FALSE(check_one(root, root_dir / rel, index)) << rel;
    EXPECT_FALSE(check_one(root, tmp / "elsewhere.txt", index));
    EXPECT_FALSE(check_one(root, tmp / "rootx/a.txt", index));
    record_all({*a});
    EXPECT_FALSE(check_one(root, root_dir / "docs/a.txt", index));
}

TEST_F(Tree, OddNames) {
    put("a\\b.txt");  // a backslash is an ordinary character
    put("bad\xFF"
        "name.txt");  // not UTF-8
    auto files = walk_rel();
    EXPECT_EQ(files, (std::vector<std::string>{"a\\b.txt", "bad\xEF\xBF\xBDname.txt"}));
    auto one = check_one(root, root_dir / "a\\b.txt", index);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->rel_path, "a\\b.txt");
    auto bad = check_one(root,
                         root_dir /
                             "bad\xFF"
                             "name.txt",
                         index);
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->rel_path, "bad\xEF\xBF\xBDname.txt");
    EXPECT_EQ(bad->abs_path, (root_dir / "bad\xFF"
                                         "name.txt")
                                 .string());
}

TEST(ScanReport, Describe) {
    RootScanReport r;
    EXPECT_FALSE(r.describe());
    r.denied_dirs = 2;
    r.first_denied = "/home/u/Docs/private";
    EXPECT_EQ(r.describe(), "권한 거부 — 하위 폴더 2곳을 건너뛰었습니다: /home/u/Docs/private");
    r.root_denied = true;
    EXPECT_EQ(r.describe(), "권한 거부 — 이 폴더를 열 수 없습니다: /home/u/Docs/private");
}

// Folders an unprivileged user may not open, seen through vqbackup run as uid 65534.
TEST(ScanDenied, ReportedForAnUnprivilegedWalk) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
    test::TempDir tmp;
    ::chmod(tmp.path().c_str(), 0755);
    fs::path root = tmp / "root";
    fs::create_directories(root / "open/locked");
    fs::create_directories(root / "closed");
    std::ofstream(root / "open/a.txt") << "a";
    std::ofstream(root / "open/locked/b.txt") << "b";
    for (const auto& d : {root, root / "open"}) ::chmod(d.c_str(), 0755);
    ::chmod((root / "open/a.txt").c_str(), 0644);
    ::chmod((root / "open/locked").c_str(), 0700);
    ::chmod((root / "closed").c_str(), 0);

    auto run = [&](const fs::path& dir) {
        auto argv = test::as_uid_prefix(65534, 65534);
        argv.push_back(test::build_path("client/helper/vqbackup").string());
        argv.push_back("scan");
        argv.push_back(dir.string());
        fs::path out = tmp / "out.txt";
        std::vector<char*> cargv;
        for (auto& a : argv) cargv.push_back(a.data());
        cargv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid_t pid = -1;
        EXPECT_EQ(posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&fa);
        int status = 0;
        ::waitpid(pid, &status, 0);
        return read_file(out).value_or("");
    };
    std::string sub = run(root);
    EXPECT_NE(sub.find("collected 1\n"), std::string::npos) << sub;
    EXPECT_NE(sub.find("denied_dirs 2\n"), std::string::npos) << sub;
    EXPECT_NE(sub.find("권한 거부 — 하위 폴더 2곳을 건너뛰었습니다: " + root.string() + "/"),
              std::string::npos)
        << sub;
    std::string whole = run(root / "closed");
    EXPECT_NE(whole.find("권한 거부 — 이 폴더를 열 수 없습니다: " + (root / "closed").string()),
              std::string::npos)
        << whole;
}
