#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "backup/command_service.h"
#include "backup/index.h"
#include "log_capture.h"
#include "testutil.h"
#include "vq/common/files.h"

using namespace vq;
using namespace vq::backup;
using namespace std::chrono_literals;
using helper::Json;
namespace fs = std::filesystem;

namespace {

// A listener on a free loopback port (closed again with `close`).
struct Listener {
    int fd = -1;
    uint16_t port = 0;
    Listener() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 8) != 0) return;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    ~Listener() { close(); }
};

helper::Request set_config(const BackupConfig& c) {
    return helper::SetBackupConfig{c};
}
helper::Request query(std::string q, uint64_t limit) {
    return helper::QueryBackupIndex{std::move(q), limit};
}

std::vector<std::string> listing(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    return out;
}

const BackupConfig kConfig{true,  "100.64.0.2", "share",
                           "NAS", "",           {{"r1", "Docs", "/nowhere", {}}}};

TEST(DaemonBackupService, RefersToAListeningAgentAndChangesNothing) {
    test::TempDir tmp;
    Listener agent;
    ASSERT_NE(agent.port, 0);
    DaemonBackupService daemon(tmp.path(), agent.port);
    const std::string referral =
        "이 기기의 백업은 사용자 세션 에이전트가 맡는다(127.0.0.1:" + std::to_string(agent.port) +
        ")";
    const helper::Request requests[] = {helper::GetBackupStatus{}, set_config(kConfig),
                                        helper::BackupNow{}, query("", 10)};
    for (const auto& r : requests) {
        Json reply = daemon.backup_response(r);
        EXPECT_EQ(reply, helper::error_reply(referral)) << helper::command_name(r);
    }
    EXPECT_TRUE(listing(tmp.path()).empty());
}

TEST(DaemonBackupService, WithoutAnAgentRefusesToBackUpButShowsItsFiles) {
    test::TempDir tmp;
    ASSERT_TRUE(save_config_to(kConfig, tmp / kConfigFile));
    BackupIndex idx(tmp / kIndexFile);
    ASSERT_TRUE(idx.record({"r1", "a.txt", 3, 1, 500, "NAS"}));
    const auto before = listing(tmp.path());
    Listener gone;
    const uint16_t port = gone.port;
    gone.close();
    DaemonBackupService daemon(tmp.path(), port);
    const size_t mark = test::LogCapture::get().lines().size();

    for (const auto& r : {set_config(kConfig), helper::Request(helper::BackupNow{})})
        EXPECT_EQ(daemon.backup_response(r), helper::error_reply(kNoAgentRefusal));
    EXPECT_TRUE(test::LogCapture::get().wait_for_line(
        "backup: 사용자 세션 에이전트가 없어 백업 명령을 거절한다"));
    EXPECT_GT(test::LogCapture::get().lines().size(), mark);

    Json st = daemon.backup_response(helper::GetBackupStatus{});
    EXPECT_EQ(st.dump(),
              R"({"ok":true,"phase":"off","watching":0,"roots":1,"indexed":0,"pending":0,)"
              R"("last_upload_ms":0,"last_error":"","current":"","uploaded":0,"root_states":[],)"
              R"("config":)" +
                  kConfig.to_json().dump() + "}");
    Json q = daemon.backup_response(query("A.TXT", 10));
    EXPECT_EQ(q["total"], 1);
    EXPECT_EQ(q["rows"][0]["path"], "a.txt");
    EXPECT_EQ(listing(tmp.path()), before) << "the daemon writes no backup file";
}

struct AgentServiceTest : ::testing::Test {
    // The capture starts before anything logs.
    test::LogCapture& log = test::LogCapture::get();
    test::TempDir tmp;
    fs::path state = tmp / "state";
    std::unique_ptr<AgentBackupService> agent;

    void SetUp() override {
        fs::create_directories(state);
        engine::Options o;
        o.idle_wait = 20ms;
        o.make_uploader = [](const UploadTarget&) { return std::make_unique<Accepting>(); };
        agent = std::make_unique<AgentBackupService>(state, o);
    }
    struct Accepting final : FileUploader {
        UploadResult upload(std::string_view, const scan::PendingFile&) override { return {}; }
    };
};

TEST_F(AgentServiceTest, SetConfigSavesLogsAndReachesTheEngine) {
    const fs::path docs = tmp / "docs";
    fs::create_directories(docs);
    std::ofstream(docs / "a.txt") << "abc";
    BackupConfig c = kConfig;
    c.roots[0].path = docs.string();
    EXPECT_EQ(agent->backup_response(set_config(c)), helper::plain_reply());
    EXPECT_EQ(load_config_from(state / kConfigFile), c);
    EXPECT_TRUE(
        test::LogCapture::get().wait_for_line("backup: 설정 변경 — 켜짐 · 폴더 1개 · 대상 NAS"));
    ASSERT_TRUE(test::wait_until([&] {
        Json st = agent->backup_response(helper::GetBackupStatus{});
        return st["phase"] == "watching" && st["uploaded"] == 1;
    }));
    Json st = agent->backup_response(helper::GetBackupStatus{});
    EXPECT_EQ(st["roots"], 1);
    EXPECT_EQ(st["config"], c.to_json());
    EXPECT_EQ(st["root_states"][0]["state"], "ok");

    BackupConfig off;
    EXPECT_EQ(agent->backup_response(set_config(off)), helper::plain_reply());
    EXPECT_TRUE(
        test::LogCapture::get().wait_for_line("backup: 설정 변경 — 꺼짐 · 폴더 0개 · 대상 (없음)"));
    ASSERT_TRUE(test::wait_until(
        [&] { return agent->backup_response(helper::GetBackupStatus{})["phase"] == "off"; }));
    EXPECT_EQ(agent->backup_response(helper::BackupNow{}), helper::plain_reply());
}

TEST_F(AgentServiceTest, UnsavableConfigIsRefusedAndNotSent) {
    fs::remove_all(state);
    std::ofstream(state) << "a file where the folder should be";
    Json reply = agent->backup_response(set_config(kConfig));
    ASSERT_FALSE(reply["ok"]);
    EXPECT_TRUE(reply["error"].get<std::string>().starts_with("백업 설정 저장 실패: "))
        << reply.dump();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(agent->engine().status().roots, 0u);
}

TEST_F(AgentServiceTest, TargetsOutsideTheOverlayAndSharesThatLeaveTheirFolderAreRefused) {
    ASSERT_EQ(agent->backup_response(set_config(kConfig)), helper::plain_reply());
    const std::string saved = vq::read_file(state / kConfigFile).value_or("");
    const struct {
        const char* host;
        const char* share;
        const char* error;
    } cases[] = {
        {"100.64.0.2", "../../escape",
         "백업 공유 이름이 올바르지 않음: ../../escape (/, \\, 제어 문자가 없고 . 이나 .. 이 아닌 "
         "한 단계 이름만 가능)"},
        {"8.8.8.8", "share",
         "백업 대상 주소가 오버레이 밖에 있음: 8.8.8.8 (기기의 오버레이 주소 100.64.0.0/10 또는 "
         "fd2f:9c0a:71e4::/96만 가능)"},
    };
    for (const auto& c : cases) {
        BackupConfig bad = kConfig;
        bad.target_host = c.host;
        bad.target_share = c.share;
        EXPECT_EQ(agent->backup_response(set_config(bad)), helper::error_reply(c.error));
    }
    EXPECT_EQ(vq::read_file(state / kConfigFile).value_or(""), saved);
}

TEST_F(AgentServiceTest, IndexRowsTellWhetherTheSourceIsStillThere) {
    const fs::path docs = tmp / "docs";
    fs::create_directories(docs);
    std::ofstream(docs / "kept.txt") << "k";
    BackupConfig c = kConfig;
    c.enabled = false;
    c.roots[0].path = docs.string();
    ASSERT_TRUE(save_config_to(c, state / kConfigFile));
    BackupIndex idx(state / kIndexFile);
    ASSERT_TRUE(idx.record({"r1", "kept.txt", 1, 1, 300, "NAS"}));
    ASSERT_TRUE(idx.record({"r1", "deleted.txt", 1, 1, 200, "NAS"}));
    ASSERT_TRUE(idx.record({"r9", "kept.txt", 1, 1, 100, "NAS"}));  // a root since removed

    Json all = agent->backup_response(query("", 400));
    EXPECT_EQ(all["total"], 3);
    ASSERT_EQ(all["rows"].size(), 3u);
    const std::pair<std::string, bool> want[] = {
        {"r1/kept.txt", true}, {"r1/deleted.txt", false}, {"r9/kept.txt", false}};
    for (size_t i = 0; i < 3; ++i) {
        const Json& row = all["rows"][i];
        EXPECT_EQ(row["root"].get<std::string>() + "/" + row["path"].get<std::string>(),
                  want[i].first);
        EXPECT_EQ(row["source_exists"], want[i].second) << want[i].first;
        EXPECT_EQ(row["dest"], "NAS");
    }
    // "total" counts the rows sent, not every match.
    Json two = agent->backup_response(query("TXT", 2));
    EXPECT_EQ(two["total"], 2);
    EXPECT_EQ(two["rows"].size(), 2u);
}

}  // namespace
