#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "backup/engine.h"
#include "backup/index.h"
#include "backup/upload.h"
#include "log_capture.h"
#include "testutil.h"
#include "user_namespace.h"

using namespace vq::backup;

namespace {

TEST(BackupEngineRules, OnOnlyWithTargetAndFolders) {
    BackupConfig on{true,  "100.64.0.2", "backup",
                    "NAS", "mac",        {{"r1", "Docs", "/home/u/Docs", {}}}};
    EXPECT_TRUE(engine::is_on(on));
    const struct {
        const char* name;
        void (*change)(BackupConfig&);
    } offs[] = {
        {"disabled", [](BackupConfig& c) { c.enabled = false; }},
        {"no host", [](BackupConfig& c) { c.target_host.clear(); }},
        {"no share", [](BackupConfig& c) { c.target_share.clear(); }},
        {"no roots", [](BackupConfig& c) { c.roots.clear(); }},
        {"host outside the overlay", [](BackupConfig& c) { c.target_host = "nas"; }},
        {"share of two segments", [](BackupConfig& c) { c.target_share = "../backup"; }},
    };
    for (const auto& o : offs) {
        BackupConfig c = on;
        o.change(c);
        EXPECT_FALSE(engine::is_on(c)) << o.name;
    }
}

TEST(BackupEngineRules, SameNamedRootsGetTheirOwnFolders) {
    std::vector<RootConfig> roots = {{"r1", "Docs", "/a/Docs", {}},
                                     {"r2", "Photos", "/a/Photos", {}},
                                     {"r3", "Docs", "/b/Docs", {}},
                                     {"r4", "Docs", "/c/Docs", {}}};
    auto names = engine::upload_names(roots);
    ASSERT_EQ(names.size(), 4u);
    EXPECT_EQ(names[0].name, "Docs");
    EXPECT_FALSE(names[0].disambiguated);
    EXPECT_EQ(names[1].name, "Photos");
    EXPECT_EQ(names[2].name, "Docs (r3)");
    EXPECT_TRUE(names[2].disambiguated);
    EXPECT_EQ(names[3].name, "Docs (r4)");
    // Every remote folder differs.
    std::set<std::string> segs;
    for (const auto& n : names) segs.insert(sanitize_segment(n.name));
    EXPECT_EQ(segs.size(), 4u);
}

// ---- the engine thread ----------------------------------------------------------

namespace engine_loop {

using namespace std::chrono_literals;
using vq::test::LogCapture;
namespace fs = std::filesystem;

// Monotonic time is the system's (the engine really waits, in milliseconds); the wall
// clock stands still, so upload times are known.
class FixedWallClock final : public vq::Clock {
  public:
    vq::Instant now() const override { return std::chrono::steady_clock::now(); }
    vq::SysTime system_now() const override {
        return vq::SysTime(std::chrono::milliseconds(kWallMs));
    }
    static constexpr int64_t kWallMs = 1'700'000'000'123;
};

// The target: records what arrives, fails what it is told to, and can hold uploads.
struct FakeTarget {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> uploads;         // "root name|rel path"
    std::map<std::string, UploadError> fail;  // by rel path
    std::optional<UploadError> fail_all;
    bool hold = false;
    int held = 0;
    int calls = 0;

    std::vector<std::string> got() {
        std::lock_guard lk(mu);
        return uploads;
    }
    void release() {
        std::lock_guard lk(mu);
        hold = false;
        cv.notify_all();
    }
};

class FakeUploader final : public FileUploader {
  public:
    explicit FakeUploader(std::shared_ptr<FakeTarget> t) : t_(std::move(t)) {}
    UploadResult upload(std::string_view root_name, const scan::PendingFile& file) override {
        std::unique_lock lk(t_->mu);
        ++t_->calls;
        if (t_->hold) {
            ++t_->held;
            t_->cv.notify_all();
            t_->cv.wait(lk, [&] { return !t_->hold; });
        }
        if (t_->fail_all) return std::unexpected(*t_->fail_all);
        if (auto it = t_->fail.find(file.rel_path); it != t_->fail.end())
            return std::unexpected(it->second);
        t_->uploads.push_back(std::string(root_name) + "|" + file.rel_path);
        return {};
    }

  private:
    std::shared_ptr<FakeTarget> t_;
};

struct EngineTest : ::testing::Test {
    vq::test::TempDir tmp;
    fs::path state = tmp / "state";
    std::shared_ptr<FakeTarget> target = std::make_shared<FakeTarget>();
    std::unique_ptr<engine::BackupHandle> eng;
    size_t mark = LogCapture::get().lines().size();

    void SetUp() override { fs::create_directories(state); }
    void TearDown() override { eng.reset(); }

    fs::path folder(const std::string& name, std::vector<std::string> files = {}) {
        fs::create_directories(tmp / name);
        for (const auto& f : files) put(tmp / name / f);
        return tmp / name;
    }
    static void put(const fs::path& p, const std::string& text = "data") {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << text;
    }
    static BackupConfig on(std::vector<RootConfig> roots) {
        return {true, "100.64.0.2", "share", "NAS", "mac", std::move(roots)};
    }
    engine::Options options() {
        engine::Options o;
        o.settle = 50ms;
        o.rescan_every = 3600s;
        o.idle_wait = 20ms;
        o.target_backoff = 300ms;
        o.clock = std::make_shared<FixedWallClock>();
        o.make_uploader = [t = target](const UploadTarget&) {
            return std::make_unique<FakeUploader>(t);
        };
        return o;
    }
    void start(const BackupConfig& file_config, engine::Options o) {
        ASSERT_TRUE(save_config_to(file_config, state / kConfigFile));
        eng = engine::start(state, std::move(o));
    }
    void start(const BackupConfig& c) { start(c, options()); }
    void configure(const BackupConfig& c) {
        eng->set_cancel();
        eng->send(engine::SetConfig{c});
    }
    BackupStatus status() { return eng->status(); }
    bool wait(const std::function<bool()>& cond) { return vq::test::wait_until(cond); }
    bool idle_watching() {
        return wait([&] { return status().phase == Phase::Watching; });
    }
    // Log lines (their text) written since the test began.
    std::vector<std::string> log_lines() {
        std::vector<std::string> out;
        auto all = LogCapture::get().lines();
        for (size_t i = mark; i < all.size(); ++i) {
            std::string l = all[i];
            auto p = l.find("] ");
            if (p != std::string::npos) l = l.substr(p + 2);
            if (!l.empty() && l.back() == '\n') l.pop_back();
            out.push_back(l);
        }
        return out;
    }
    size_t count(const std::string& line) {
        auto lines = log_lines();
        return size_t(std::count(lines.begin(), lines.end(), line));
    }
    size_t count_prefix(const std::string& prefix) {
        size_t n = 0;
        for (const auto& l : log_lines()) n += l.starts_with(prefix);
        return n;
    }
    // Waits for a line of this test's own (earlier tests wrote the same texts).
    bool logged(const std::string& line) {
        return wait([&] { return count(line) > 0; });
    }
};

TEST_F(EngineTest, EnabledWithoutShareIsOffAndBackupNowDoesNothing) {
    auto c = on({{"r1", "Docs", folder("docs", {"a.txt"}).string(), {}}});
    c.target_share.clear();
    start(c);
    ASSERT_TRUE(logged("backup: 시작 — 꺼짐 · 폴더 1개 · 색인 0건"));
    ASSERT_TRUE(wait([&] { return eng->iterations() >= 1; }));
    auto s = status();
    EXPECT_EQ(s.phase, Phase::Off);
    EXPECT_EQ(s.roots, 1u);
    const uint64_t before = eng->iterations();
    eng->send(engine::BackupNow{});
    ASSERT_TRUE(wait([&] { return eng->iterations() > before; }));
    EXPECT_EQ(status().phase, Phase::Off);
    EXPECT_TRUE(target->got().empty());
    EXPECT_EQ(count_prefix("backup: 훑음"), 0u);
}

// A file written before targets were checked may name a target outside the overlay: the
// engine stays off and says why.
TEST_F(EngineTest, TargetOutsideTheOverlayInTheFileIsOffAndSaysWhy) {
    auto c = on({{"r1", "Docs", folder("docs", {"a.txt"}).string(), {}}});
    c.target_host = "192.0.2.7";
    start(c);
    const std::string why =
        "백업 대상 주소가 오버레이 밖에 있음: 192.0.2.7 (기기의 오버레이 주소 100.64.0.0/10 "
        "또는 fd2f:9c0a:71e4::/96만 가능)";
    ASSERT_TRUE(logged("backup: 시작 — 꺼짐 · 폴더 1개 · 색인 0건"));
    ASSERT_TRUE(logged("backup: " + why));
    ASSERT_TRUE(wait([&] { return status().last_error == why; }));
    EXPECT_EQ(status().phase, Phase::Off);
    const uint64_t before = eng->iterations();
    eng->send(engine::BackupNow{});
    ASSERT_TRUE(wait([&] { return eng->iterations() > before; }));
    EXPECT_TRUE(target->got().empty());
}

TEST_F(EngineTest, FirstScanUploadsRecordsAndBackupNowScansOnce) {
    start(on({{"r1", "Docs", folder("docs", {"a.txt", "sub/b.txt"}).string(), {}}}));
    ASSERT_TRUE(logged("backup: 올림 2/2 · 실패 0 · 권한거부 0 (색인 2건)"));
    ASSERT_TRUE(idle_watching());
    auto got = target->got();
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"Docs|a.txt", "Docs|sub/b.txt"}));
    auto s = status();
    EXPECT_EQ(s.uploaded, 2u);
    EXPECT_EQ(s.indexed, 2u);
    EXPECT_EQ(s.watching, 1u);
    EXPECT_EQ(s.last_upload_ms, uint64_t(FixedWallClock::kWallMs));
    EXPECT_EQ(s.root_states, (std::vector<RootState>{{"r1", "Docs", "ok", ""}}));
    auto idx = BackupIndex::load(state / kIndexFile);
    ASSERT_EQ(idx.entries().size(), 2u);
    for (const auto& e : idx.entries()) {
        EXPECT_EQ(e.root, "r1");
        EXPECT_EQ(e.dest, "NAS");
        EXPECT_EQ(e.uploaded_ms, FixedWallClock::kWallMs);
    }

    eng->send(engine::BackupNow{});
    ASSERT_TRUE(logged("backup: 훑음 2 · 담음 0 · 건너뜀 2 · 올림 0"));
    EXPECT_EQ(target->got().size(), 2u) << "nothing sent twice";
    EXPECT_EQ(count("backup: 훑음 2 · 담음 0 · 건너뜀 2 · 올림 0"), 1u);
}

TEST_F(EngineTest, ChangedFileIsUploadedOnceSettledAndOutsidePathsAreIgnored) {
    const fs::path docs = folder("docs");
    start(on({{"r1", "Docs", docs.string(), {}}}));
    ASSERT_TRUE(idle_watching());
    put(docs / "node_modules" / "x.js");  // excluded: nothing happens
    put(docs / "new.txt");
    ASSERT_TRUE(wait([&] { return target->got().size() == 1; }));
    EXPECT_EQ(target->got()[0], "Docs|new.txt");
    ASSERT_TRUE(logged("backup: 올림 1/1 · 실패 0 · 권한거부 0 (색인 1건)"));
    EXPECT_EQ(BackupIndex::load(state / kIndexFile).entries().size(), 1u);
}

TEST_F(EngineTest, TwoQueuedConfigsGiveOneScanWithTheLatter) {
    const auto a = folder("a", {"a1.txt", "a2.txt"});
    const auto b = folder("b", {"b.txt"});
    const auto c = folder("c", {"c.txt"});
    target->hold = true;
    start(on({{"ra", "A", a.string(), {}}}));
    ASSERT_TRUE(wait([&] {
        std::lock_guard lk(target->mu);
        return target->held == 1;
    }));
    // A new configuration during the pass: the pass stops before its next file.
    configure(on({{"rb", "B", b.string(), {}}}));
    configure(on({{"rc", "C", c.string(), {}}}));
    target->release();
    ASSERT_TRUE(logged("backup: 올림 1/2 · 실패 0 · 권한거부 0 (색인 1건)"));
    ASSERT_TRUE(logged("backup: 올림 1/1 · 실패 0 · 권한거부 0 (색인 2건)"));
    ASSERT_TRUE(idle_watching());
    auto got = target->got();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(got[0] == "A|a1.txt" || got[0] == "A|a2.txt") << got[0];
    EXPECT_EQ(got[1], "C|c.txt");
    EXPECT_EQ(status().root_states, (std::vector<RootState>{{"rc", "C", "ok", ""}}));
    EXPECT_EQ(count_prefix("backup: 올림"), 2u);
}

TEST_F(EngineTest, UploadFailuresByKind) {
    const auto docs = folder("docs", {"a.txt", "b.txt", "c.txt"});
    {
        std::lock_guard lk(target->mu);
        target->fail.emplace("a.txt", UploadError::permission_denied("Permission denied"));
        target->fail.emplace("b.txt", UploadError::rejected(409));
        target->fail.emplace("c.txt", UploadError::source(kSizeChangedText));
    }
    start(on({{"r1", "Docs", docs.string(), {}}}));
    ASSERT_TRUE(logged("backup: 올림 0/3 · 실패 2 · 권한거부 1 (색인 0건)"));
    EXPECT_TRUE(logged("backup: [Docs] 권한 거부 — a.txt (Permission denied)"));
    auto s = status();
    EXPECT_EQ(s.phase, Phase::Watching);
    EXPECT_EQ(s.root_states,
              (std::vector<RootState>{
                  {"r1", "Docs", "denied", "권한 거부 — 이 폴더의 파일 접근 허용이 필요합니다"}}));
    // The last failure of the pass is the one shown (the list order is the walk's).
    const std::set<std::string> texts = {
        "[Docs] 권한 거부 — 파일 접근 허용이 필요합니다", "b.txt: 대상이 거절함(HTTP 409)",
        "c.txt: 원본을 읽지 못함: 전송 직전에 크기가 바뀜(쓰는 중)"};
    EXPECT_TRUE(texts.contains(s.last_error)) << s.last_error;
}

TEST_F(EngineTest, UnreachableTargetWaitsThenWatchesAndTheFilesComeBack) {
    const auto docs = folder("docs", {"a.txt", "b.txt", "c.txt"});
    target->fail_all = UploadError::transfer("Connection refused");
    start(on({{"r1", "Docs", docs.string(), {}}}));
    ASSERT_TRUE(logged("backup: 올림 0/3 · 실패 0 · 권한거부 0 (색인 0건)"));
    // One attempt: the rest of the list is dropped.
    {
        std::lock_guard lk(target->mu);
        EXPECT_EQ(target->calls, 1);
    }
    auto s = status();
    EXPECT_EQ(s.last_error, "대상에 닿지 못함: Connection refused");
    EXPECT_TRUE(s.phase == Phase::WaitingTarget || s.phase == Phase::Watching);
    ASSERT_TRUE(idle_watching());
    {
        std::lock_guard lk(target->mu);
        target->fail_all.reset();
    }
    eng->send(engine::BackupNow{});
    ASSERT_TRUE(logged("backup: 올림 3/3 · 실패 0 · 권한거부 0 (색인 3건)"));
    EXPECT_EQ(status().last_error, "");
}

TEST_F(EngineTest, WaitingTargetIsShownDuringTheBackOff) {
    const auto docs = folder("docs", {"a.txt"});
    target->fail_all = UploadError::transfer("timed out");
    auto o = options();
    o.target_backoff = 3600s;  // ended by the handle going away
    start(on({{"r1", "Docs", docs.string(), {}}}), o);
    ASSERT_TRUE(wait([&] { return status().phase == Phase::WaitingTarget; }));
    EXPECT_EQ(status().last_error, "대상에 닿지 못함: timed out");
}

TEST_F(EngineTest, SameNamedRootsUploadToTheirOwnFoldersUnderTheirOwnIds) {
    const auto a = folder("a", {"x.txt"});
    const auto b = folder("b", {"x.txt"});
    start(on({{"r1", "Docs", a.string(), {}}, {"r2", "Docs", b.string(), {}}}));
    ASSERT_TRUE(logged("backup: [Docs] 같은 이름의 폴더가 있어 대상 폴더를 Docs (r2)(으)로 한다"));
    ASSERT_TRUE(logged("backup: 올림 2/2 · 실패 0 · 권한거부 0 (색인 2건)"));
    ASSERT_TRUE(idle_watching());
    auto got = target->got();
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"Docs (r2)|x.txt", "Docs|x.txt"}));
    std::set<std::string> ids;
    const auto idx = BackupIndex::load(state / kIndexFile);
    for (const auto& e : idx.entries()) ids.insert(e.root);
    EXPECT_EQ(ids, (std::set<std::string>{"r1", "r2"}));
    eng->send(engine::BackupNow{});
    ASSERT_TRUE(logged("backup: 훑음 2 · 담음 0 · 건너뜀 2 · 올림 0"));
    EXPECT_EQ(target->got().size(), 2u) << "no re-upload";
    EXPECT_EQ(count("backup: [Docs] 같은 이름의 폴더가 있어 대상 폴더를 Docs (r2)(으)로 한다"), 1u);
}

TEST_F(EngineTest, UnwatchableRootIsLoggedOnceAndCountsAsNotWatched) {
    const auto docs = folder("docs", {"a.txt"});
    const fs::path gone = tmp / "gone";
    start(on({{"r1", "Docs", docs.string(), {}}, {"r2", "Gone", gone.string(), {}}}));
    const std::string line = "backup: 감시 실패 \"" + gone.string() +
                             "\" (No such file or directory) — 보정 스캔으로만 확인한다";
    ASSERT_TRUE(logged(line));
    ASSERT_TRUE(logged("backup: [Gone] 폴더를 찾을 수 없습니다: " + gone.string()));
    ASSERT_TRUE(idle_watching());
    eng->send(engine::BackupNow{});
    ASSERT_TRUE(logged("backup: 훑음 1 · 담음 0 · 건너뜀 2 · 올림 0"));
    auto s = status();
    EXPECT_EQ(s.watching, 1u);
    EXPECT_EQ(s.roots, 2u);
    ASSERT_EQ(s.root_states.size(), 2u);
    EXPECT_EQ(s.root_states[1].state, "missing");
    EXPECT_EQ(count(line), 1u);
}

TEST_F(EngineTest, NothingWatchableDoesNotSpin) {
    auto o = options();
    o.idle_wait = 100ms;
    start(on({{"r1", "Gone", (tmp / "gone").string(), {}}}), o);
    ASSERT_TRUE(logged("backup: [Gone] 폴더를 찾을 수 없습니다: " + (tmp / "gone").string()));
    const uint64_t before = eng->iterations();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(500ms);
    const uint64_t turns = eng->iterations() - before;
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    // One turn per wait of 100 ms at most; a spinning loop makes thousands.
    EXPECT_LE(turns, uint64_t(ms / 100 + 2)) << turns << " turns in " << ms << " ms";
}

// The watch limit belongs to the user namespace: a child in a namespace of its own
// lowers it there and runs the engine, the host's setting untouched.
TEST_F(EngineTest, RootPastTheWatchLimitShowsItInItsState) {
    for (int i = 0; i < 8; ++i) folder("big/d" + std::to_string(i));
    put(tmp / "big" / "f.txt");
    folder("small", {"s.txt"});
    ASSERT_TRUE(save_config_to(on({{"r1", "Small", (tmp / "small").string(), {}},
                                   {"r2", "Big", (tmp / "big").string(), {}}}),
                               state / kConfigFile));
    const fs::path report = tmp / "report.txt";
    auto outcome = vq::test::in_user_namespace(4, [&] {
        auto e = engine::start(state, options());
        BackupStatus s;
        for (int i = 0; i < 2000; ++i) {
            s = e->status();
            if (s.phase == Phase::Watching && s.root_states.size() == 2 && s.uploaded == 2) break;
            ::usleep(10'000);
        }
        std::ofstream out(report);
        out << s.watching << "/" << s.roots << "\n";
        for (const auto& st : s.root_states)
            out << st.name << "|" << st.state << "|" << st.detail << "\n";
    });
    if (outcome == vq::test::ChildOutcome::NoUserNamespaces)
        GTEST_SKIP() << "no user namespaces here";
    ASSERT_EQ(outcome, vq::test::ChildOutcome::Done);
    std::ifstream in(report);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text,
              "1/2\nSmall|ok|\nBig|ok|감시 실패(inotify watch limit reached "
              "(fs.inotify.max_user_watches = 4)) — 보정 스캔으로만 확인합니다\n");
}

}  // namespace engine_loop

}  // namespace
