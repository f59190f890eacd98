// Another account's jobs on the room channel, in a private namespace: host A's channel and
// the channel of M, a device of another account, each on its overlay address (on lo). M's
// order reaches A; A answers it, but M's channel does not take A's result (A is none of its
// sync peers). The answer waiting for M keeps M's account at its cap on A until it
// expires, an hour after it was answered, across a restart of A too; then M is served
// again. A's clock is the test's.
#include <gtest/gtest.h>

#include <QProcess>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core_log.h"
#include "netns.h"
#include "qt_testutil.h"
#include "talk_channel.h"
#include "talk_state.h"
#include "testutil.h"
#include "vq/common/files.h"

using namespace vq::core;
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

const char* kA = "fd2f:9c0a:71e4::1";  // vid 1, the host
const char* kM = "fd2f:9c0a:71e4::5";  // vid 5, of account 7

struct Posted {
    int status = 0;
    std::string body;
};

// M's order, sent from M's address as its channel would.
Posted postJob(const std::string& id) {
    const std::string body =
        encode_job_message(JobMessage{id, "mac-m", "shared", "", "t", "order " + id});
    QProcess curl;
    curl.start("curl",
               {"-s", "-o", "-", "-w", "\n%{http_code}", "--interface", kM, "-X", "POST", "-H",
                "Content-Type: application/json", "--data-binary", QString::fromStdString(body),
                QString("http://[") + kA + "]:9101/v1/talk/jobs"});
    EXPECT_TRUE(vq::test::qtWaitFor([&] { return curl.state() == QProcess::NotRunning; }, 30000));
    const QByteArray out = curl.readAllStandardOutput();
    const qsizetype nl = out.lastIndexOf('\n');
    return Posted{out.mid(nl + 1).toInt(), out.left(nl).toStdString()};
}

json project(const vq::test::TempDir& root, const std::string& device, const char* self,
             const std::string& peers) {
    return {{"root", root.path().string()},
            {"role", "central"},
            {"device", device},
            {"project", "xiltalk-rooms"},
            {"listen", std::string("[") + self + "]:9101"},
            {"sync_peers", peers},
            {"ai_command", "run {job}"}};
}

class TalkAllowance : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // lo stands for the tunnel: the overlay addresses on it are the devices.
        vq::test::name_tunnel_interfaces("lo");
        for (const char* a : {kA, kM})
            ASSERT_EQ(QProcess::execute("ip", {"-6", "addr", "replace", QString(a) + "/128", "dev",
                                               "lo", "nodad"}),
                      0);
    }
    static void TearDownTestSuite() { vq::test::name_tunnel_interfaces(""); }

    // A's channel, as after a start: its state read from its folder, its clock the test's.
    void startA() {
        a = std::make_unique<TalkState>([this] { return now; });
        a->init(appA.path());
        a->set_caps({32, 1u << 20, 16, 1u << 20, 1, 1u << 20});
        channelA = std::make_unique<TalkChannel>(*a);
    }
    void stopA() {
        channelA.reset();
        a.reset();
    }

    void SetUp() override {
        startA();
        ASSERT_TRUE(
            a->register_project(project(rootA, "mac-a", kA, std::string("[") + kM + "]:9101")));
        a->set_devices({{QHostAddress(kM), "mac-m", false, 7}});
        channelA->rebind();
        // M's channel serves its own sync peers only: A is none of them.
        m.init(appM.path());
        ASSERT_TRUE(m.register_project(project(rootM, "mac-m", kM, "")));
        channelM = std::make_unique<TalkChannel>(m);
    }
    void TearDown() override {
        channelM.reset();
        stopA();
    }

    vq::test::TempDir appA, rootA, appM, rootM;
    int64_t now = 1'700'000'000;
    std::unique_ptr<TalkState> a;
    std::unique_ptr<TalkChannel> channelA;
    TalkState m;
    std::unique_ptr<TalkChannel> channelM;
};

}  // namespace

TEST_F(TalkAllowance, AnAnswerItsDeviceNeverTakesExpiresAndFreesTheAccount) {
    const Posted first = postJob("x1");
    ASSERT_EQ(first.status, 200) << first.body;
    const json handed = a->pending();
    ASSERT_EQ(handed["job"], "5/x1");
    ASSERT_TRUE(a->submit_result(json{{"job", "5/x1"}, {"status", "ok"}, {"body", "done"}}));
    const int64_t answeredAt = now;
    EXPECT_FALSE(fs::exists(rootA.path() / "from/5/x1"));

    // A tries to deliver; M's channel closes on it each time.
    for (int tick = 0; tick < 3; ++tick) {
        channelA->tick();
        vq::test::qtWaitFor([] { return false; }, 300);
        now += 61;  // past each back-off
    }
    // The answer waits for M: M's account is at its cap of one job, all the hour.
    for (const int64_t at : {answeredAt + 300, answeredAt + 3599}) {
        now = at;
        Posted held = postJob("x2");
        EXPECT_EQ(held.status, 429) << held.body;
        EXPECT_NE(held.body.find("too many jobs of this account are waiting here; try again later"),
                  std::string::npos)
            << held.body;
    }
    EXPECT_FALSE(fs::exists(rootA.path() / "from/5/x2"));
    EXPECT_FALSE(fs::exists(rootM.path() / "jobs/x1"));

    // A restarts; an hour after it answered, the answer is dropped with its job, and M
    // is served again.
    stopA();
    now = answeredAt + 3600;
    startA();
    channelA->tick();
    Posted later = postJob("x2");
    EXPECT_EQ(later.status, 200) << later.body;
    EXPECT_TRUE(fs::exists(rootA.path() / "from/5/x2/order.md"));
    // Nothing of x1 is left to send, nor kept.
    const auto state = vq::read_file(appA.path() / "mesh_core_talk.json");
    ASSERT_TRUE(state);
    const json saved = json::parse(*state);
    for (const auto& o : saved["outbox"]) EXPECT_NE(o["job"], "5/x1") << o.dump();
    for (const auto& j : saved["jobs"]) EXPECT_NE(j["id"], "x1") << j.dump();
    EXPECT_FALSE(fs::exists(rootM.path() / "jobs/x1"));
}

// M posting past its cap is refused every time; A's log takes one line a minute for it,
// the next one counting those it did not write.
TEST_F(TalkAllowance, RefusedPostsAreLoggedOnceAMinuteWithTheirCount) {
    vq::test::TempDir logs;
    const fs::path log = logs.path() / "dax_log.txt";
    vq::core::set_log_file(log.string());
    struct Unset {
        ~Unset() { vq::core::set_log_file(""); }
    } unset;
    qint64 logNow = 1'000'000;
    channelA->setLogClock([&] { return logNow; });
    const auto refusedLines = [&] {
        std::vector<std::string> out;
        const auto text = vq::read_file(log);
        if (!text) return out;
        std::string line;
        for (std::istringstream in(*text); std::getline(in, line);)
            if (line.find("talk: refused a message from") != std::string::npos) out.push_back(line);
        return out;
    };

    ASSERT_EQ(postJob("y0").status, 200);
    for (int i = 1; i <= 12; ++i) EXPECT_EQ(postJob("y" + std::to_string(i)).status, 429);
    ASSERT_EQ(refusedLines().size(), 1u);
    EXPECT_NE(refusedLines()[0].find("too many jobs of this account"), std::string::npos)
        << refusedLines()[0];

    logNow += TalkChannel::kRefusedMessageLogMs;
    EXPECT_EQ(postJob("y13").status, 429);
    const auto lines = refusedLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("(11 more like it)"), std::string::npos) << lines[1];
}
