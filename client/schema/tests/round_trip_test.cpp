// The two ends of the local request channel agree: every request the client writes is
// read back whole by the daemon's reader, and every reply the daemon writes is read by
// the client's reader into what the daemon meant.
#include <gtest/gtest.h>

#include <functional>

#include "vq/schema/client.h"
#include "vq/schema/commands.h"

using namespace vq::helper;
namespace answer = vq::helper::answer;
namespace backup = vq::backup;
namespace wg = vq::wg;

namespace {

const std::string kKeyA(64, 'a'), kKeyB(64, 'b'), kFp(64, 'f');

backup::BackupConfig sampleConfig() {
    backup::BackupConfig c;
    c.enabled = true;
    c.target_host = "fd00::5";
    c.target_share = "vault";
    c.target_label = "NAS 문서";
    c.my_device = "laptop";
    c.roots = {{"r1", "Docs", "/home/u/Docs", {"*.tmp", "node_modules"}},
               {"r2", "Photos", "/home/u/Photos", {}}};
    return c;
}

// Every command, each member away from its default.
std::vector<Request> everyRequest() {
    wg::PeerConfig peer{300,           kKeyA,        {"10.0.0.5:51820", "[fd00::1]:5"},
                        "100.64.1.44", "100.64.0.9", false};
    return {
        StartTunnel{"C:\\wintun.dll", 4294967295u, "100.64.1.44"},
        StopTunnel{},
        GetStatus{},
        Log{"a line 안녕 \"quoted\""},
        GetWgInfo{},
        SetPeers{{peer, wg::PeerConfig{7, kKeyB, {}, "", "", true}}},
        SetFolderShareAddrs{{"100.64.0.2", "100.64.0.3"}},
        SetFolderAcl{{{"100.64.0.2", 11}},
                     {{"/home/u/Docs", {11, 12}}},
                     {{12, {"Docs/a.txt"}}},
                     {{"/home/u/Room", "room-1", "100.64.0.1", "mac", {11}, "Docs"}}},
        SetGuestCaps{{{"100.64.0.2", 9}, {"100.64.0.3", 0}}},
        GetBackupStatus{},
        SetBackupConfig{sampleConfig()},
        BackupNow{},
        QueryBackupIndex{"Docs/a", 400},
        SetRelayCandidates{{{1, "relay.test:443", kFp}, {0, "10.0.0.9:51820", ""}}},
        SetRelayAllowlist{{kKeyA}, {{kKeyB, {kKeyA}}}},
        SetExitGateway{true},
        SetVpnConsume{7},
        InstallExitCapability{},
        NetworkChanged{},
        MigrateLegacy{},
    };
}

}  // namespace

TEST(ChannelRoundTrip, EveryRequestReadsBackWhole) {
    const auto requests = everyRequest();
    // One case per command of the table.
    ASSERT_EQ(requests.size(), kCommandNames.size());
    for (size_t i = 0; i < requests.size(); ++i) {
        const Request& sent = requests[i];
        ASSERT_EQ(sent.index(), i);
        const Json written = write_request(sent);
        EXPECT_EQ(written.begin().key(), "cmd");
        auto read = read_request(written.dump());
        ASSERT_TRUE(read) << written.dump() << ": " << read.error().text;
        EXPECT_TRUE(*read == sent) << written.dump();
    }
    // VPN mode off is the one null the reader takes.
    auto off = read_request(write_request(SetVpnConsume{}).dump());
    ASSERT_TRUE(off);
    EXPECT_TRUE(*off == Request(SetVpnConsume{}));
}

TEST(ChannelRoundTrip, EveryReplyReadsAsTheDaemonMeantIt) {
    // Each reply as the daemon puts it on the wire, then read by the client.
    auto wire = [](const Json& reply) { return Json::parse(encode_reply(reply).value()); };

    StatusReply status;
    status.virtual_id = 300;
    status.tunnel_active = true;
    status.address = "100.64.1.44";
    status.vpn_consume_vid = 7;
    wg::PeerLiveness live;
    live.virtual_id = 9;
    live.state = wg::LivenessState::Stale;
    status.peers = {live};

    WgInfoReply wg{kKeyA, {"10.0.0.5:51820", "[fd00::1]:51820"}, 51820, 2, 8443, kFp};

    BackupStatusReply backup;
    backup.phase = "uploading";
    backup.watching = 2;
    backup.roots = 2;
    backup.indexed = 12;
    backup.pending = 3;
    backup.last_error = "target unreachable";
    backup.root_states = {{"r1", "Docs", "partial", "2 unreadable"}, {"r2", "Photos", "ok", ""}};
    backup.config = sampleConfig().to_json();

    const std::vector<BackupIndexRow> rows = {{"r1", "Docs/a.txt", 12, 1700000000000, "NAS", true},
                                              {"r2", "Photos/b.jpg", 0, 0, "", false}};
    const std::vector<MigratedFile> files = {{"vq_identity_key.bin", "00ff"}, {"sub/x", ""}};

    struct Case {
        const char* name;
        Json reply;
        std::function<void(const Json&)> check;
    };
    const Case cases[] = {
        {"plain", plain_reply(),
         [](const Json& j) {
             EXPECT_TRUE(answer::ok(j));
             EXPECT_EQ(answer::error_text(j), "null");
         }},
        {"error", error_reply("tunnel not started"),
         [](const Json& j) {
             EXPECT_FALSE(answer::ok(j));
             EXPECT_EQ(answer::error_text(j), "tunnel not started");
         }},
        {"capability", capability_reply(), [](const Json& j) { EXPECT_TRUE(answer::ok(j)); }},
        {"start", address_reply("100.64.1.44"),
         [](const Json& j) {
             auto s = answer::read_start(j);
             ASSERT_TRUE(s) << s.error().text;
             EXPECT_TRUE(s->ok);
             EXPECT_EQ(s->address, "100.64.1.44");
             EXPECT_FALSE(s->error);
         }},
        {"start refused", error_reply("no adapter"),
         [](const Json& j) {
             auto s = answer::read_start(j);
             ASSERT_TRUE(s) << s.error().text;
             EXPECT_FALSE(s->ok);
             EXPECT_EQ(s->error, "no adapter");
         }},
        {"status", status_reply(status),
         [&](const Json& j) {
             auto s = answer::read_status(j);
             ASSERT_TRUE(s) << s.error().text;
             EXPECT_TRUE(s->tunnel_active);
             EXPECT_EQ(s->address, status.address);
             EXPECT_EQ(s->service_version, int64_t(kServiceVersion));
             EXPECT_EQ(s->vpn_consume_vid, 7);
             EXPECT_TRUE(s->exit_capability_available);
             ASSERT_EQ(s->peers.size(), 1u);
             EXPECT_EQ(s->peers[0].virtual_id, 9);
             EXPECT_EQ(s->peers[0].state, "stale");
         }},
        {"status of a stopped tunnel", status_reply(StatusReply{}),
         [](const Json& j) {
             auto s = answer::read_status(j);
             ASSERT_TRUE(s) << s.error().text;
             EXPECT_FALSE(s->tunnel_active);
             EXPECT_FALSE(s->address);
             EXPECT_FALSE(s->vpn_consume_vid);
         }},
        {"wg info", wg_info_reply(wg),
         [&](const Json& j) {
             auto w = answer::read_wg_info(j);
             ASSERT_TRUE(w) << w.error().text;
             EXPECT_EQ(w->wg_public_key, wg.wg_public_key);
             EXPECT_EQ(w->candidates, wg.candidates);
             EXPECT_EQ(w->reachability_grade, 2);
             EXPECT_EQ(w->relay_443_port, 8443);
             EXPECT_EQ(w->relay_443_cert_fp, kFp);
         }},
        {"backup status", backup_status_reply(backup),
         [&](const Json& j) {
             auto b = answer::read_backup_status(j);
             ASSERT_TRUE(b) << b.error().text;
             EXPECT_EQ(b->phase, backup.phase);
             EXPECT_EQ(b->watching, 2);
             EXPECT_EQ(b->roots, 2);
             EXPECT_EQ(b->indexed, 12);
             EXPECT_EQ(b->pending, 3);
             EXPECT_EQ(b->last_error, backup.last_error);
             EXPECT_EQ(b->root_states, backup.root_states);
             EXPECT_EQ(b->config, sampleConfig());
         }},
        {"index", index_reply(rows),
         [&](const Json& j) {
             auto r = answer::read_index(j);
             ASSERT_TRUE(r) << r.error().text;
             ASSERT_EQ(r->size(), rows.size());
             for (size_t i = 0; i < rows.size(); ++i) {
                 EXPECT_EQ((*r)[i].path, rows[i].path);
                 EXPECT_EQ((*r)[i].size, int64_t(rows[i].size));
                 EXPECT_EQ((*r)[i].uploaded_ms, rows[i].uploaded_ms);
                 EXPECT_EQ((*r)[i].source_exists, rows[i].source_exists);
             }
         }},
        {"import", import_reply(files),
         [&](const Json& j) {
             auto f = answer::read_import(j);
             ASSERT_TRUE(f) << f.error().text;
             ASSERT_EQ(f->size(), files.size());
             for (size_t i = 0; i < files.size(); ++i) {
                 EXPECT_EQ((*f)[i].path, files[i].path);
                 EXPECT_EQ((*f)[i].hex, files[i].hex);
             }
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.check(wire(c.reply));
    }
}

// What the client forgives and what it does not, on replies of other releases.
TEST(ChannelRoundTrip, ClientReadsLeniently) {
    struct Case {
        const char* reply;
        std::function<bool(const Json&)> read;  // true: read
        bool ok;
    };
    auto status = [](const Json& j) { return answer::read_status(j).has_value(); };
    auto wg = [](const Json& j) { return answer::read_wg_info(j).has_value(); };
    auto backup = [](const Json& j) { return answer::read_backup_status(j).has_value(); };
    const Case cases[] = {
        {R"({})", status, true},
        {R"({"address":null,"vpn_consume_vid":null,"future":{"x":[1]}})", status, true},
        {R"({"tunnel_active":"yes"})", status, false},
        {R"({"service_version":1.5})", status, false},
        {R"({"peers":{}})", status, false},
        {R"([1])", status, false},
        {R"({"ok":true})", wg, false},
        {R"({"wg_public_key":null})", wg, false},
        {R"({"wg_public_key":"k","candidates":["a",1]})", wg, false},
        {R"({"wg_public_key":"k"})", wg, true},
        {R"({"indexed":12.9,"config":{"roots":[{"excludes":["*.tmp",3]}]}})", backup, true},
        {R"({"indexed":"12"})", backup, false},
        {R"({"config":[]})", backup, false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.read(Json::parse(c.reply)), c.ok) << c.reply;

    auto b =
        answer::read_backup_status(Json::parse(R"({"indexed":12.9,"root_states":[{"name":"Docs"}],
                        "config":{"roots":[{"excludes":["*.tmp",3]}]}})"));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->indexed, 12);
    EXPECT_EQ(b->phase, "off");
    EXPECT_EQ(b->root_states[0].state, "ok");
    EXPECT_EQ(b->config.roots[0].excludes, (std::vector<std::string>{"*.tmp", "3"}));
    EXPECT_EQ(answer::read_backup_config(nullptr).value(), backup::BackupConfig{});
}
