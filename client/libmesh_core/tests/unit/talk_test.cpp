#include <gtest/gtest.h>

#include <QProcess>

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
        // j2 is to [mac-b]: the others it went to may read it, not answer it.
        {"C answers a job to B", result("j2", "mac-c", 1, "x"), addrC, 403,
         "this job was not sent to this peer"},
        {"C squats a name of the list's", result("j2", "mac-z", 1, "x"), addrC, 403,
         "this peer is mac-c, not mac-z"},
        {"D, unlisted, takes B's name", result("j2", "mac-b", 1, "x"), addrD, 403,
         "this peer is not in the account's device list"},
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
