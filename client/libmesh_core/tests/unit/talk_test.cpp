#include <gtest/gtest.h>

#include <QProcess>

#include <functional>

#include "talk_messages.h"
#include "talk_state.h"
#include "testutil.h"
#include "vq/common/files.h"

using namespace vq::core;
namespace fs = std::filesystem;
using json = nlohmann::json;

TEST(TalkMessages, PeerMessagesAreChecked) {
    struct Case {
        std::string body;
        bool ok;
    } jobs[] = {
        {R"({"id":"j1","from":"mac-a","thread":"t1","to":"b","title":"x","order":"do it"})", true},
        {R"({"id":"../etc","from":"a","order":"x"})", false},
        {R"({"id":"a/b","from":"a","order":"x"})", false},
        {R"({"id":"..","from":"a","order":"x"})", false},
        {R"({"id":"j","from":"a\\b","order":"x"})", false},
        {R"({"id":"j","from":"","order":"x"})", false},
        {R"({"id":"j","from":"a","order":""})", false},
        {R"({"id":"j","from":"a","title":"two\nlines","order":"x"})", false},
        {R"({"id":1,"from":"a","order":"x"})", false},
        {R"({"id":")" + std::string(129, 'a') + R"(","from":"a","order":"x"})", false},
        {"[]", false},
        {"{", false},
    };
    for (const auto& c : jobs) EXPECT_EQ(bool(parse_job_message(c.body)), c.ok) << c.body;
    Case results[] = {
        {R"({"job":"j1","device":"b","n":1,"status":"ok","verdict":"v","body":"text"})", true},
        {R"({"job":"j1","device":"b","n":0,"status":"ok"})", false},
        {R"({"job":"j1","device":"b","n":-1,"status":"ok"})", false},
        {R"({"job":"j1","device":"b","n":"1","status":"ok"})", false},
        {R"({"job":"j1","device":"..","n":1})", false},
        {R"({"job":"j1","device":"b","n":1,"verdict":"a\nb"})", false},
    };
    for (const auto& c : results) EXPECT_EQ(bool(parse_result_message(c.body)), c.ok) << c.body;
    EXPECT_FALSE(parse_job_message(std::string(kTalkMessageMax + 1, ' ')));
    auto round = parse_job_message(encode_job_message({"j", "a", "t", "to", "ti", "본문"}));
    ASSERT_TRUE(round);
    EXPECT_EQ(round->order, "본문");
}

TEST(TalkMessages, FrontMatterQuotingAndPeers) {
    auto fm = split_front_matter("---\r\nthread: t1\r\nto: [alice]\r\n---\r\nPlease check\r\n");
    ASSERT_TRUE(fm);
    EXPECT_EQ(fm->header["thread"], "t1");
    EXPECT_EQ(fm->header["to"], "[alice]");
    EXPECT_EQ(fm->body, "Please check");
    EXPECT_TRUE(split_front_matter("no header")->header.empty());
    EXPECT_FALSE(split_front_matter("---\nthread: t\nno closing line"));

    EXPECT_EQ(shell_quote("/r/jobs/it's"), "'/r/jobs/it'\\''s'");
    EXPECT_EQ(shell_quote("$(rm -rf ~)"), "'$(rm -rf ~)'");

    auto peers = parse_peer_list(
        R"(["[fd2f:9c0a:71e4:0:0:0:0:5]:9101", "fd2f:9c0a:71e4::6", "10.0.0.1:9200", "name:1", "[fd2f:9c0a:71e4::5]:9101"])");
    ASSERT_EQ(peers.size(), 3u);
    EXPECT_EQ(peers[0].text(), "[fd2f:9c0a:71e4::5]:9101");
    EXPECT_EQ(peers[1].text(), "[fd2f:9c0a:71e4::6]:9101");
    EXPECT_EQ(peers[2].text(), "10.0.0.1:9200");
    EXPECT_TRUE(parse_peer_list("").empty());
    EXPECT_FALSE(parse_peer_address("[fd2f::1]:0"));
    EXPECT_FALSE(parse_peer_address("[fd2f::1]:70000"));
}

namespace {

struct Device {
    vq::test::TempDir app, root;
    int64_t now = 1000;
    TalkState state{[this] { return now; }};
    json project(const std::string& device, const std::string& peers) {
        return {{"root", root.path().string()},
                {"role", "central"},
                {"device", device},
                {"project", "xiltalk-rooms"},
                {"peers", ""},
                {"listen", "[fd2f:9c0a:71e4::1]:9101"},
                {"sync_peers", peers},
                {"ai_command", "run {job}/thread.md --in {job}"}};
    }
};

void write_order(const fs::path& root, const std::string& id, const std::string& text) {
    fs::create_directories(root / "jobs" / id);
    ASSERT_TRUE(vq::write_file_atomic(root / "jobs" / id / "order.md", text, 0644));
}

}  // namespace

// The job folder reaches the command as the one word it was written as, whatever quotes
// surround "{job}" in the command and whatever the folder's name holds: sh runs it.
TEST(TalkMessages, JobFolderIsOneWordInAnyQuoting) {
    const char* dirs[] = {"/r/jobs/j1", "/r/my jobs/it's", "/r/\"$HOME\"/`id`\\x"};
    const char* commands[] = {
        "printf '%s\\n' {job}/thread.md",
        "printf '%s\\n' \"{job}/thread.md\"",
        "printf '%s\\n' '{job}/thread.md'",
        "printf '%s\\n' \"read {job}/thread.md, then\" 'say \"{job}\"'",
    };
    const char* expected[] = {"{job}/thread.md\n", "{job}/thread.md\n", "{job}/thread.md\n",
                              "read {job}/thread.md, then\nsay \"{job}\"\n"};
    for (const char* dir : dirs)
        for (size_t i = 0; i < std::size(commands); ++i) {
            const std::string cmd = fill_job_placeholder(commands[i], dir);
            SCOPED_TRACE(cmd);
            QProcess sh;
            sh.start("sh", {"-c", QString::fromStdString(cmd)});
            ASSERT_TRUE(sh.waitForFinished(30000));
            QString want = QString::fromUtf8(expected[i]);
            want.replace("{job}", QString::fromUtf8(dir));
            EXPECT_EQ(QString::fromUtf8(sh.readAllStandardOutput()), want);
        }
}

TEST(TalkState, ProjectIsWrittenAndSurvivesARestart) {
    Device d;
    EXPECT_FALSE(d.state.register_project(d.project("a", "")));  // not initialised
    d.state.init(d.app.path());
    EXPECT_EQ(d.state.status()["ok"], false);
    ASSERT_TRUE(d.state.register_project(d.project("mac-a", "[fd2f:9c0a:71e4::2]:9101")));
    EXPECT_EQ(*vq::read_file(d.root / "config.toml"),
              "role = \"central\"\nproject = \"xiltalk-rooms\"\n"
              "ai_command = \"run {job}/thread.md --in {job}\"\n"
              "listen = \"[fd2f:9c0a:71e4::1]:9101\"\nsync_peers = \"[fd2f:9c0a:71e4::2]:9101\"\n");
    TalkState again;
    again.init(d.app.path());
    auto st = again.status();
    EXPECT_EQ(st["ok"], true);
    EXPECT_EQ(st["device"], "mac-a");
    EXPECT_EQ(st["project"], "xiltalk-rooms");
    for (const char* bad :
         {R"({"root":"rel","device":"a"})", R"({"root":"/tmp/x","device":"a/b"})"})
        EXPECT_FALSE(d.state.register_project(json::parse(bad))) << bad;
    auto p = d.project("a", "");
    p["ai_command"] = "two\nlines";
    EXPECT_FALSE(d.state.register_project(p));
}

TEST(TalkState, OrderResultRoundTripBetweenTwoDevices) {
    Device a, b;
    const QHostAddress addrA("fd2f:9c0a:71e4::1"), addrB("fd2f:9c0a:71e4::2");
    a.state.init(a.app.path());
    b.state.init(b.app.path());
    write_order(a.root.path(), "old", "before registration");
    ASSERT_TRUE(a.state.register_project(a.project("mac-a", "[fd2f:9c0a:71e4::2]:9101")));
    ASSERT_TRUE(b.state.register_project(b.project("mac-b", "[fd2f:9c0a:71e4::1]:9101")));
    a.state.set_device_names({{addrB, "mac-b"}});
    b.state.set_device_names({{addrA, "mac-a"}});

    write_order(a.root.path(), "j1", "---\nthread: t1\nto: [mac-b]\n---\nList the files\n");
    a.state.scan_orders();
    EXPECT_TRUE(a.state.due_deliveries().empty());  // taken once it stopped changing
    a.state.scan_orders();
    auto due = a.state.due_deliveries();
    ASSERT_EQ(due.size(), 1u);  // the order of before the registration stays here
    EXPECT_EQ(due[0].peer.text(), "[fd2f:9c0a:71e4::2]:9101");
    EXPECT_EQ(due[0].path, "/v1/talk/jobs");

    auto msg = parse_job_message(due[0].body);
    ASSERT_TRUE(msg);
    EXPECT_EQ(msg->thread, "t1");
    EXPECT_EQ(msg->to, "mac-b");
    std::string err;
    EXPECT_EQ(b.state.accept_job(*msg, QHostAddress("fd2f:9c0a:71e4::9"), &err), 403);
    EXPECT_EQ(b.state.accept_job(*msg, addrA, &err), 200);
    EXPECT_EQ(b.state.accept_job(*msg, addrA, &err), 200);  // a repeated delivery
    a.state.delivery_done(due[0].id, true);
    EXPECT_EQ(*vq::read_file(b.root / "jobs/j1/thread.md"), msg->order);
    EXPECT_EQ(json::parse(*vq::read_file(b.root / "jobs/j1/sender.json")),
              (json{{"vid", 1}, {"device", "mac-a"}}));

    auto job = b.state.pending();
    EXPECT_EQ(job["job"], "j1");
    const std::string dir = (b.root / "jobs/j1").string();
    EXPECT_EQ(job["command"], "run '" + dir + "'/thread.md --in '" + dir + "'");
    // Who sent it and what it asks, for the app to decide how it may run.
    EXPECT_EQ(job["from"], "mac-a");
    EXPECT_EQ(job["vid"], 1);
    EXPECT_EQ(job["thread"], "t1");
    EXPECT_EQ(job["text"], "List the files");
    EXPECT_EQ(b.state.pending()["job"], "");  // handed out once

    auto done = b.state.submit_result(
        json{{"job", "j1"}, {"status", "ok"}, {"verdict", "3 files"}, {"body", "a\nb\nc\n"}});
    ASSERT_TRUE(done) << done.error().text;
    EXPECT_TRUE(fs::exists(b.root / "jobs/j1/results/mac-b/1.md"));
    EXPECT_FALSE(b.state.submit_result(json{{"job", "nope"}, {"status", "ok"}}));
    auto back = b.state.due_deliveries();
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].peer.text(), "[fd2f:9c0a:71e4::1]:9101");
    auto res = parse_result_message(back[0].body);
    ASSERT_TRUE(res);
    EXPECT_EQ(a.state.accept_result(*res, addrB, &err), 200);
    EXPECT_EQ(*vq::read_file(a.root / "jobs/j1/results/mac-b/1.md"),
              "---\nstatus: ok\nverdict: 3 files\n---\na\nb\nc\n");
    auto st = a.state.status();
    ASSERT_EQ(st["history"].size(), 1u);
    EXPECT_EQ(st["history"][0]["reported"][0]["verdict"], "3 files");

    // A result for a job the origin never sent is refused.
    res->job = "j2";
    EXPECT_EQ(a.state.accept_result(*res, addrB, &err), 404);
}

TEST(TalkState, FailedDeliveriesBackOffAndDeletedRoomsDropTheirJobs) {
    Device a;
    a.state.init(a.app.path());
    ASSERT_TRUE(a.state.register_project(a.project("mac-a", "[fd2f:9c0a:71e4::2]:9101")));
    write_order(a.root.path(), "j1", "---\nthread: t1\n---\nx\n");
    write_order(a.root.path(), "j2", "---\nthread: t2\n---\ny\n");
    a.state.scan_orders();
    a.state.scan_orders();
    // Nothing goes out before the account's device list says who may have it.
    EXPECT_TRUE(a.state.due_deliveries().empty());
    a.state.set_device_names({{QHostAddress("fd2f:9c0a:71e4::2"), "mac-b"}});
    a.state.scan_orders();
    a.state.scan_orders();
    auto due = a.state.due_deliveries();
    ASSERT_EQ(due.size(), 2u);
    a.state.delivery_done(due[0].id, false);
    a.state.delivery_done(due[1].id, false);
    EXPECT_TRUE(a.state.due_deliveries().empty());
    a.now += 2;
    auto again = a.state.due_deliveries();  // 2 s after the first failure
    ASSERT_EQ(again.size(), 2u);
    for (const auto& d : again) a.state.delivery_done(d.id, false);

    EXPECT_EQ(a.state.room_deleted("t1"), 1);
    auto st = a.state.status();
    EXPECT_EQ(st["archived"], 1);
    ASSERT_EQ(st["jobs"].size(), 1u);
    EXPECT_EQ(st["jobs"][0]["id"], "j2");
    EXPECT_TRUE(fs::exists(a.root / "jobs/j1/order.md"));  // the room's files stay
    a.state.scan_orders();
    a.state.scan_orders();
    a.now += 100;
    auto left = a.state.due_deliveries();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_NE(left[0].body.find("\"j2\""), std::string::npos);
}

TEST(TalkState, ResultsAreTiedToTheirSenderAndPeersAreCapped) {
    Device a;
    const QHostAddress addrB("fd2f:9c0a:71e4::2"), addrC("fd2f:9c0a:71e4::3"),
        addrD("fd2f:9c0a:71e4::4");
    a.state.init(a.app.path());
    a.state.set_caps({3, 400, 2, 1000});
    // The account's list names B and C; D is a sync peer it does not list.
    a.state.set_device_names(
        {{addrB, "mac-b"}, {QHostAddress("fd2f:9c0a:71e4:0:0:0:0:3"), "mac-c"}});
    ASSERT_TRUE(a.state.register_project(a.project("mac-a", "[fd2f:9c0a:71e4::2]:9101")));
    write_order(a.root.path(), "j1", "---\nthread: t1\n---\nonly for B\n");
    a.state.scan_orders();
    a.state.scan_orders();
    // C and D join after j1 went out to B alone; j2 goes to all three, addressed to B.
    ASSERT_TRUE(a.state.register_project(a.project(
        "mac-a", "[fd2f:9c0a:71e4::2]:9101,[fd2f:9c0a:71e4::3]:9101,[fd2f:9c0a:71e4::4]:9101")));
    write_order(a.root.path(), "j2", "---\nthread: t1\nto: [mac-b]\n---\nfor B\n");
    a.state.scan_orders();
    a.state.scan_orders();

    auto result = [](const char* job, const char* device, uint32_t n, const char* body) {
        return ResultMessage{job, device, n, "ok", "v", body};
    };
    const fs::path first = a.root / "jobs/j1/results/mac-b/1.md";
    struct Case {
        const char* what;
        ResultMessage m;
        QHostAddress from;
        int status;
        const char* error = "";
    } cases[] = {
        {"C was never sent j1", result("j1", "mac-c", 1, "x"), addrC, 403,
         "this job was not sent to this peer"},
        {"B names the receiving device", result("j1", "mac-a", 1, "x"), addrB, 403,
         "a peer cannot speak as this device"},
        {"B under C's name", result("j1", "mac-c", 1, "x"), addrB, 403,
         "this peer is mac-b, not mac-c"},
        {"B under a name no device has yet", result("j1", "mac-z", 1, "x"), addrB, 403,
         "this peer is mac-b, not mac-z"},
        {"B under its own name", result("j1", "mac-b", 1, "first"), addrB, 200},
        {"the same result again", result("j1", "mac-b", 1, "first"), addrB, 200},
        {"another result under a taken number", result("j1", "mac-b", 1, "second"), addrB, 409,
         "result 1 is already taken"},
        {"a second number", result("j1", "mac-b", 2, "more"), addrB, 200},
        {"over the results of one job", result("j1", "mac-b", 3, "more"), addrB, 409,
         "too many results for this job"},
        // j2 is to [mac-b]: it went to B alone.
        {"C answers a job to B", result("j2", "mac-c", 1, "x"), addrC, 403,
         "this job was not sent to this peer"},
        {"C answers a job to B under B's name", result("j2", "mac-b", 1, "x"), addrC, 403,
         "this job was not sent to this peer"},
        // D, a sync peer the list does not name, was sent nothing.
        {"D, unlisted, takes B's name", result("j2", "mac-b", 1, "x"), addrD, 403,
         "this job was not sent to this peer"},
        {"B answers its job", result("j2", "mac-b", 1, "x"), addrB, 200},
    };
    for (const auto& c : cases) {
        std::string err;
        EXPECT_EQ(a.state.accept_result(c.m, c.from, &err), c.status) << c.what << ": " << err;
        EXPECT_EQ(err, c.error) << c.what;
    }
    EXPECT_EQ(*vq::read_file(first), "---\nstatus: ok\nverdict: v\n---\nfirst");
    for (const char* nobody : {"j1/results/mac-a", "j1/results/mac-c", "j1/results/mac-z",
                               "j2/results/mac-c", "j2/results/mac-z"})
        EXPECT_FALSE(fs::exists(a.root / "jobs" / nobody)) << nobody;

    // Jobs: a peer sends under its listed name only, and C can queue only so much here.
    std::string err;
    auto job = [](const std::string& id, const char* from, size_t size) {
        return JobMessage{id, from, "t", "mac-a", "title", std::string(size, 'o')};
    };
    EXPECT_EQ(a.state.accept_job(job("c0", "mac-b", 10), addrC, &err), 403) << err;
    EXPECT_EQ(a.state.accept_job(job("c0", "mac-a", 10), addrC, &err), 403) << err;
    EXPECT_EQ(a.state.accept_job(job("d0", "mac-d", 10), addrD, &err), 403) << err;
    for (int i = 1; i <= 3; ++i)
        EXPECT_EQ(a.state.accept_job(job("c" + std::to_string(i), "mac-c", 10), addrC, &err), 200)
            << err;
    EXPECT_EQ(a.state.accept_job(job("c4", "mac-c", 10), addrC, &err), 429);
    EXPECT_NE(err.find("try again later"), std::string::npos);
    // Once this device answered one, another fits, as long as the bytes do too.
    auto handed = a.state.pending();
    ASSERT_TRUE(a.state.submit_result(json{{"job", handed["job"]}, {"status", "ok"}}));
    EXPECT_EQ(a.state.accept_job(job("c5", "mac-c", 300), addrC, &err), 429);
    EXPECT_EQ(a.state.accept_job(job("c5", "mac-c", 150), addrC, &err), 200) << err;
    EXPECT_FALSE(fs::exists(a.root / "jobs/c4"));

    // The list's names survive a restart; a new list replaces them.
    TalkState again;
    again.init(a.app.path());
    EXPECT_EQ(again.accept_result(result("j1", "mac-c", 1, "x"), addrB, &err), 403);
    EXPECT_EQ(err, "this peer is mac-b, not mac-c");
    again.set_device_names({{addrB, "mac-b2"}});
    EXPECT_EQ(again.accept_job(job("c6", "mac-c", 10), addrC, &err), 403);
    EXPECT_EQ(err, "this peer is not in the account's device list");
}

namespace {

// Host A's view of its peers: B, another device of the account; M and M2, two devices
// of account 7, seated in room "shared"; N, of account 8, seated in no room. M calls
// itself "mac-b", as B does.
struct Peers {
    const QHostAddress b{"fd2f:9c0a:71e4::2"}, m{"fd2f:9c0a:71e4::5"}, m2{"fd2f:9c0a:71e4::6"},
        n{"fd2f:9c0a:71e4::7"};
    Device a;
    Peers() {
        a.state.init(a.app.path());
        EXPECT_TRUE(a.state.register_project(
            a.project("mac-a",
                      "[fd2f:9c0a:71e4::2]:9101,[fd2f:9c0a:71e4::5]:9101,"
                      "[fd2f:9c0a:71e4::6]:9101,[fd2f:9c0a:71e4::7]:9101")));
        a.state.set_devices({{b, "mac-b", true, 0},
                             {m, "mac-b", false, 7},
                             {m2, "mia-2", false, 7},
                             {n, "nia", false, 8}});
        a.state.set_room_bots({{"shared", {b, m, m2}}, {"private", {}}});
    }
    std::string who(const QHostAddress& peer) const {
        const std::string t = "[" + peer.toString().toStdString() + "]:9101";
        return peer == b ? "B" : peer == m ? "M" : peer == m2 ? "M2" : peer == n ? "N" : t;
    }
    // Who an order of A's went out to, in peer order.
    std::string sent(const std::string& id, const std::string& order) {
        write_order(a.root.path(), id, order);
        a.state.scan_orders();
        a.state.scan_orders();
        std::string out;
        for (const auto& d : a.state.due_deliveries()) {
            auto msg = parse_job_message(d.body);
            if (!msg || msg->id != id) continue;
            out += (out.empty() ? "" : ",") + who(d.peer.addr);
            a.state.delivery_done(d.id, true);
        }
        return out;
    }
};

}  // namespace

// The host's own orders reach the account's devices and the bots of the room they name,
// narrowed to those their "to" names; a result is taken only from a device an order went
// to, and another account's device answers in a folder of its own, whatever its name.
TEST(TalkState, OrdersReachOwnDevicesAndTheBotsOfTheirRoomOnly) {
    Peers p;
    struct Case {
        const char* id;
        const char* order;
        const char* to;
    } cases[] = {
        {"o-private", "---\nthread: private\n---\nx\n", "B"},
        {"o-shared", "---\nthread: shared\n---\nx\n", "B,M,M2"},
        {"o-shared-b", "---\nthread: shared\nto: [mac-b]\n---\nx\n", "B,M"},
        {"o-shared-m2", "---\nthread: shared\nto: mia-2\n---\nx\n", "M2"},
        {"o-shared-n", "---\nthread: shared\nto: nia, mac-b\n---\nx\n", "B,M"},
        {"o-private-m", "---\nthread: private\nto: mia-2\n---\nx\n", ""},
        // Names compare without case; a "to" that names no device the list knows
        // narrows nothing.
        {"o-shared-case", "---\nthread: shared\nto: MAC-B\n---\nx\n", "B,M"},
        {"o-shared-typo", "---\nthread: shared\nto: mac-bb\n---\nx\n", "B,M,M2"},
        {"o-private-typo", "---\nthread: private\nto: [nobody]\n---\nx\n", "B"},
        {"o-unknown", "---\nthread: elsewhere\n---\nx\n", "B"},
        {"o-none", "no front matter\n", "B"},
    };
    for (const auto& c : cases) EXPECT_EQ(p.sent(c.id, c.order), c.to) << c.id;

    auto result = [](const char* job, const char* device, const char* body) {
        return ResultMessage{job, device, 1, "ok", "v", body};
    };
    struct Answer {
        const char* what;
        ResultMessage m;
        QHostAddress from;
        int status;
        const char* file = "";  // under jobs/<job>/results/
    } answers[] = {
        {"M answers the private room's order", result("o-private", "mac-b", "x"), p.m, 403},
        {"M2 answers an order to B", result("o-shared-b", "mia-2", "x"), p.m2, 403},
        {"N answers an order of a room it is not in", result("o-shared-n", "nia", "x"), p.n, 403},
        {"B answers", result("o-shared-b", "mac-b", "from B"), p.b, 200, "mac-b/1.md"},
        {"M, named as B, answers", result("o-shared-b", "mac-b", "from M"), p.m, 200,
         "mac-b@5/1.md"},
        {"M2 answers its order", result("o-shared-m2", "mia-2", "from M2"), p.m2, 200,
         "mia-2@6/1.md"},
        {"B answers the order to MAC-B", result("o-shared-case", "mac-b", "B"), p.b, 200,
         "mac-b/1.md"},
        {"M2 answers the order to no known name", result("o-shared-typo", "mia-2", "M2"), p.m2, 200,
         "mia-2@6/1.md"},
        {"M2 answers the order to MAC-B", result("o-shared-case", "mia-2", "M2"), p.m2, 403},
    };
    for (const auto& c : answers) {
        std::string err;
        EXPECT_EQ(p.a.state.accept_result(c.m, c.from, &err), c.status) << c.what << ": " << err;
        if (!*c.file) continue;
        const fs::path file = p.a.root / "jobs" / c.m.job / "results" / c.file;
        EXPECT_EQ(*vq::read_file(file), "---\nstatus: ok\nverdict: v\n---\n" + c.m.body) << c.what;
        const uint32_t vid = c.from == p.b ? 2 : c.from == p.m ? 5 : 6;
        EXPECT_EQ(json::parse(*vq::read_file(file.parent_path() / "sender.json")),
                  (json{{"vid", vid}, {"device", c.m.device}}))
            << c.what;
    }
    EXPECT_FALSE(fs::exists(p.a.root / "jobs/o-private/results"));
    EXPECT_FALSE(fs::exists(p.a.root / "jobs/o-shared-n/results"));

    // Another account's answers count with its allowance for an hour, as its uploads do.
    p.a.state.set_caps({32, 1u << 20, 16, 1u << 20, 32, 400});
    const std::string big(200, 'a');
    std::string err;
    EXPECT_EQ(p.a.state.accept_result({"o-shared", "mia-2", 1, "ok", "v", big}, p.m2, &err), 200)
        << err;
    EXPECT_EQ(p.a.state.accept_result({"o-shared", "mac-b", 1, "ok", "v", big}, p.m, &err), 429);
    EXPECT_EQ(err, "too much of this account is stored here; try again later");
    EXPECT_EQ(p.a.state.accept_result({"o-shared", "mac-b", 1, "ok", "v", big}, p.b, &err), 200)
        << "an own device's answers count with no allowance: " << err;
    p.a.now += 3600;
    EXPECT_EQ(p.a.state.accept_result({"o-shared", "mac-b", 1, "ok", "v", big}, p.m, &err), 200)
        << err;

    // The rooms and the device list survive a restart.
    TalkState again;
    again.init(p.a.app.path());
    write_order(p.a.root.path(), "o-later", "---\nthread: shared\nto: mia-2\n---\nx\n");
    again.scan_orders();
    again.scan_orders();
    auto due = again.due_deliveries();
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(p.who(due[0].peer.addr), "M2");
}

// Another account's orders: ids apart from the account's, stored once and capped per
// account, and gone from disk once answered or refused, from the state once the result
// went out.
TEST(TalkState, AnotherAccountsJobsKeepApartCappedAndGoOnceAnswered) {
    Peers p;
    auto& st = p.a.state;
    st.set_caps({32, 1u << 20, 16, 1u << 20, 3, 1000});
    auto job = [](const std::string& id, const char* from, size_t size) {
        return JobMessage{id, from, "shared", "", "t", std::string(size, 'o')};
    };
    const fs::path root = p.a.root.path();
    struct Step {
        const char* what;
        JobMessage m;
        QHostAddress from;
        int status;
    } steps[] = {
        {"M takes x1 first", job("x1", "mac-b", 10), p.m, 200},
        {"B's x1 is still B's", job("x1", "mac-b", 10), p.b, 200},
        {"M's x1 again", job("x1", "mac-b", 10), p.m, 200},
        {"M2, same account, its own x1", job("x1", "mia-2", 10), p.m2, 200},
        {"M's x2", job("x2", "mac-b", 10), p.m, 200},
        {"the account's fourth job", job("x3", "mac-b", 10), p.m, 429},
        {"N's own allowance", job("n1", "nia", 10), p.n, 200},
        {"N over its bytes", job("n2", "nia", 990), p.n, 429},
    };
    for (const auto& s : steps) {
        std::string err;
        EXPECT_EQ(st.accept_job(s.m, s.from, &err), s.status) << s.what << ": " << err;
    }
    // Stored once, under the sender's vid; the account's own job where it was.
    EXPECT_EQ(*vq::read_file(root / "from/5/x1/order.md"), std::string(10, 'o'));
    EXPECT_FALSE(fs::exists(root / "from/5/x1/thread.md"));
    EXPECT_TRUE(fs::exists(root / "from/6/x1/order.md"));
    EXPECT_TRUE(fs::exists(root / "jobs/x1/thread.md"));
    EXPECT_FALSE(fs::exists(root / "from/5/x3"));
    EXPECT_FALSE(fs::exists(root / "from/7/n2"));

    auto handed = st.pending();
    EXPECT_EQ(handed["job"], "5/x1");
    EXPECT_EQ(handed["vid"], 5);
    EXPECT_EQ(handed["text"], std::string(10, 'o'));
    EXPECT_EQ(st.pending()["job"], "x1");  // B's
    for (const char* bad : {"../x1", "5/..", "a/x1", "/x1", "5/x1/y"})
        EXPECT_FALSE(st.submit_result(json{{"job", bad}, {"status", "fail"}})) << bad;
    // Refused: its order leaves the disk at once, its result waits to go out.
    ASSERT_TRUE(st.submit_result(json{{"job", "5/x1"}, {"status", "fail"}, {"body", "no"}}));
    EXPECT_FALSE(fs::exists(root / "from/5/x1"));
    EXPECT_TRUE(fs::exists(root / "from/5/x2/order.md"));
    ASSERT_TRUE(st.submit_result(json{{"job", "x1"}, {"status", "ok"}, {"body", "done"}}));
    EXPECT_TRUE(fs::exists(root / "jobs/x1/results/mac-a/1.md"));

    std::string err;
    EXPECT_EQ(st.accept_job(job("x3", "mac-b", 10), p.m, &err), 429);  // not gone yet
    std::vector<uint64_t> to_m;
    for (const auto& d : st.due_deliveries()) {
        auto r = parse_result_message(d.body);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->job, "x1");  // the id M knows
        if (d.peer.addr == p.m) to_m.push_back(d.id);
    }
    ASSERT_EQ(to_m.size(), 1u);
    st.delivery_done(to_m[0], true);
    EXPECT_EQ(st.accept_job(job("x3", "mac-b", 10), p.m, &err), 200) << err;
    // M's x1 is forgotten: the same id is a new job now, over the allowance.
    EXPECT_EQ(st.accept_job(job("x1", "mac-b", 10), p.m, &err), 429);

    // After a restart: M2's job and M's handed-out x2 are handed out again.
    st.pending();  // M2's x1 handed out
    TalkState again;
    again.init(p.a.app.path());
    std::vector<std::string> ids;
    for (auto j = again.pending(); j["job"] != ""; j = again.pending())
        ids.push_back(j["job"].get<std::string>());
    EXPECT_EQ(ids, (std::vector<std::string>{"6/x1", "5/x2", "7/n1", "5/x3"}));

    // A deleted room takes another account's orders off the disk.
    EXPECT_GE(again.room_deleted("shared"), 4);
    EXPECT_FALSE(fs::exists(root / "from/5/x2"));
    EXPECT_TRUE(fs::exists(root / "jobs/x1/order.md"));
}

// One allowance with the app: what another account used there (its uploads, messages
// and answers) leaves its jobs and answers here less room, and the channel tells the app
// what it holds of each account.
TEST(TalkState, AnAccountsJobsAndAnswersCountWithWhatItKeepsInTheApp) {
    Peers p;
    auto& st = p.a.state;
    auto job = [](const std::string& id, const char* from, size_t size) {
        return JobMessage{id, from, "shared", "", "t", std::string(size, 'o')};
    };
    std::string err;
    ASSERT_EQ(st.accept_job(job("x1", "mac-b", 10), p.m, &err), 200) << err;  // 22 bytes
    ASSERT_EQ(st.accept_job(job("n1", "nia", 10), p.n, &err), 200) << err;    // 20 bytes
    EXPECT_EQ(st.held_by_account(), (std::map<int64_t, uint64_t>{{7, 22}, {8, 20}}));
    ASSERT_EQ(p.sent("o1", "---\nthread: shared\n---\nx\n"), "B,M,M2");

    st.set_allowances({{7, {1000 - 22 - 10, 1000}}});
    const struct {
        const char* what;
        std::function<int()> send;
        int status;
    } rows[] = {
        {"M's job past what the app leaves",
         [&] { return st.accept_job(job("x2", "mac-b", 1), p.m, &err); }, 429},
        {"M2's, the same account", [&] { return st.accept_job(job("y1", "mia-2", 1), p.m2, &err); },
         429},
        {"M2's answer to the host's order",
         [&] {
             return st.accept_result({"o1", "mia-2", 1, "ok", "v", "done"}, p.m2, &err);
         },
         429},
        {"N's account is apart", [&] { return st.accept_job(job("n2", "nia", 1), p.n, &err); },
         200},
        {"B, an own device, never counts",
         [&] {
             return st.accept_result({"o1", "mac-b", 1, "ok", "v", "done"}, p.b, &err);
         },
         200},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(r.send(), r.status) << r.what << ": " << err;
        if (r.status == 429) {
            EXPECT_EQ(err, "this account's allowance on this host is used for now; try again later")
                << r.what;
        }
    }
    EXPECT_FALSE(fs::exists(p.a.root / "from/5/x2"));
    EXPECT_FALSE(fs::exists(p.a.root / "jobs/o1/results/mia-2@6"));

    // Once the app's part frees, the account is served again.
    st.set_allowances({});
    EXPECT_EQ(st.accept_result({"o1", "mia-2", 1, "ok", "v", "done"}, p.m2, &err), 200) << err;
    EXPECT_EQ(st.held_by_account().at(7),
              22 + std::string("---\nstatus: ok\nverdict: v\n---\ndone").size());
}
