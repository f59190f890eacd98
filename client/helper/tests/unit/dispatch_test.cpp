#include <gtest/gtest.h>

#include "dispatch.h"
#include "log_capture.h"
#include "talk/webdav_tables.h"

using namespace vq::helper;
using vq::test::LogCapture;

namespace {

// Records what the channel hands over and answers as configured.
class RecordingTunnel : public TunnelService {
  public:
    vq::Result<uint32_t> start_result = vq::fail("no adapter");
    vq::Result<uint16_t> port = vq::fail("port file unreadable");
    vq::Result<bool> allowlist_changed = true;
    std::optional<Relay443Info> relay;
    std::vector<std::pair<uint32_t, uint32_t>> caps;
    std::optional<vq::wg::RelayAllowlist> allowlist;
    std::vector<vq::wg::PeerConfig> peers;
    std::optional<std::optional<uint32_t>> vpn_consume;

    vq::Result<uint32_t> start_tunnel(uint32_t, const std::string&, const std::string&) override {
        return start_result;
    }
    void stop_tunnel() override {}
    TunnelStatus status() override {
        TunnelStatus s;
        s.virtual_id = 300;
        s.tunnel_active = true;
        s.address = "100.64.1.44";
        return s;
    }
    VpnStatus vpn_status() override { return {true, 12}; }
    vq::Result<WgInfo> wg_info() override {
        return WgInfo{std::string(64, 'c'), {"10.0.0.2:40000"}, 4};
    }
    std::optional<Relay443Info> relay_443_info() override { return relay; }
    vq::Result<uint16_t> load_or_create_udp_port() override { return port; }
    void network_changed() override {}
    vq::Result<void> set_vpn_consume(std::optional<uint32_t> v) override {
        vpn_consume = v;
        return vq::fail("exit peer not in session set");
    }
    vq::Result<void> set_exit_gateway(bool) override { return {}; }
    vq::Result<bool> set_relay_allowlist(vq::wg::RelayAllowlist l) override {
        allowlist = std::move(l);
        return allowlist_changed;
    }
    vq::Result<void> set_relay_candidates(std::vector<vq::wg::RelayCandidate>) override {
        return {};
    }
    vq::Result<void> set_peers(std::vector<vq::wg::PeerConfig> p) override {
        peers = std::move(p);
        return {};
    }
    void set_guest_caps(std::vector<std::pair<uint32_t, uint32_t>> c) override {
        caps = std::move(c);
    }
};

struct Fixture : ::testing::Test {
    std::shared_ptr<RecordingTunnel> tunnel = std::make_shared<RecordingTunnel>();
    DaemonServices services;
    Fixture() {
        LogCapture::get();
        services.tunnel = tunnel;
    }
    std::string ask(const std::string& request) { return daemon_reply(request, services); }
};

using Dispatch = Fixture;

}  // namespace

TEST_F(Dispatch, DefaultServicesAnswerStatusLikeANeverStartedTunnel) {
    DaemonServices plain;
    EXPECT_EQ(daemon_reply(R"({"cmd":"get_status"})", plain),
              R"({"registered":false,"virtual_id":null,"tunnel_active":false,"address":null,)"
              R"("error":null,"service_version":28,"exit_gateway_enabled":false,)"
              R"("vpn_consume_vid":null,"exit_capability_available":true,"peers":[]})");
    for (const char* cmd :
         {"start_tunnel\",\"virtual_id\":1,\"wintun_dll_path\":\"", "get_wg_info",
          "set_peers\",\"peers\":[],\"x\":\"", "set_exit_gateway\",\"enabled\":true,\"x\":\""}) {
        EXPECT_EQ(daemon_reply(std::string(R"({"cmd":")") + cmd + "\"}", plain),
                  R"({"ok":false,"error":"tunnel engine not available in this build"})")
            << cmd;
    }
    EXPECT_EQ(daemon_reply(R"({"cmd":"backup_now"})", plain),
              R"({"ok":false,"error":"backup engine not available in this build"})");
    EXPECT_EQ(daemon_reply(R"({"cmd":"migrate_legacy"})", plain),
              R"({"ok":false,"error":"legacy import not available in this build"})");
    EXPECT_EQ(daemon_reply(R"({"cmd":"stop_tunnel"})", plain), R"({"ok":true})");
    EXPECT_EQ(daemon_reply(R"({"cmd":"network_changed"})", plain), R"({"ok":true})");
}

TEST_F(Dispatch, StatusCombinesTunnelAndVpnState) {
    EXPECT_EQ(ask(R"({"cmd":"get_status"})"),
              R"({"registered":true,"virtual_id":300,"tunnel_active":true,"address":"100.64.1.44",)"
              R"("error":null,"service_version":28,"exit_gateway_enabled":true,)"
              R"("vpn_consume_vid":12,"exit_capability_available":true,"peers":[]})");
}

TEST_F(Dispatch, SimpleReplies) {
    struct Case {
        std::string request;
        const char* reply;
    } cases[] = {
        {R"({"cmd":"install_exit_capability"})", R"({"ok":true,"restart_required":false})"},
        {R"({"cmd":"set_exit_gateway","enabled":true})", R"({"ok":true})"},
        {R"({"cmd":"set_vpn_consume","exit_virtual_id":5})",
         R"({"ok":false,"error":"exit peer not in session set"})"},
        {R"({"cmd":"set_relay_candidates","candidates":[{}]})", R"({"ok":true})"},
        {"", nullptr},
        {R"({"cmd":"Get_Status"})", nullptr},
        // Bytes after the object, behind a NUL, make the request malformed.
        {std::string(R"({"cmd":"install_exit_capability"})") + '\0' + R"({"cmd":"stop_tunnel"})",
         nullptr},
    };
    for (const auto& c : cases) {
        auto reply = ask(c.request);
        if (c.reply)
            EXPECT_EQ(reply, c.reply) << c.request;
        else
            EXPECT_TRUE(reply.starts_with(R"({"ok":false,"error":"malformed request: )")) << reply;
    }
}

TEST_F(Dispatch, WgInfoFallsBackToDefaultPortAndAddsRelay) {
    std::string key(64, 'c');
    EXPECT_EQ(ask(R"({"cmd":"get_wg_info"})"),
              R"({"ok":true,"wg_public_key":")" + key +
                  R"(","candidates":["10.0.0.2:40000"],"udp_port":51820,"reachability_grade":4,)"
                  R"("relay_443_port":0,"relay_443_cert_fp":""})");
    tunnel->port = uint16_t(50123);
    tunnel->relay = Relay443Info{44300, std::string(64, 'f')};
    EXPECT_EQ(ask(R"({"cmd":"get_wg_info"})"),
              R"({"ok":true,"wg_public_key":")" + key +
                  R"(","candidates":["10.0.0.2:40000"],"udp_port":50123,"reachability_grade":4,)"
                  R"("relay_443_port":44300,"relay_443_cert_fp":")" +
                  std::string(64, 'f') + R"("})");
}

TEST_F(Dispatch, StartTunnelFailureIsLoggedAndReturned) {
    EXPECT_EQ(ask(R"({"cmd":"start_tunnel","virtual_id":77,"wintun_dll_path":""})"),
              R"({"ok":false,"error":"no adapter"})");
    EXPECT_TRUE(LogCapture::get().wait_for_line("start_tunnel: FAILED for vid 77: no adapter"));
    tunnel->start_result = uint32_t(0x6440012C);
    EXPECT_EQ(ask(R"({"cmd":"start_tunnel","virtual_id":300,"wintun_dll_path":""})"),
              R"({"ok":true,"address":"100.64.1.44"})");
}

TEST_F(Dispatch, LogLineIsEscapedSoItCannotForgeLines) {
    EXPECT_EQ(ask(R"({"cmd":"log","line":"hi"})"), R"({"ok":true})");
    EXPECT_TRUE(LogCapture::get().wait_for_line("GUI: hi"));
    ask(R"({"cmd":"log","line":"a\r\n[1] fake\u0085\u2028\u0007 한"})");
    EXPECT_TRUE(LogCapture::get().wait_for_line(R"(GUI: a\r\n[1] fake\u0085\u2028\x07 한)"));
}

TEST_F(Dispatch, GuestCapsKeepOnlyDottedIpv4AndLogThePairs) {
    EXPECT_EQ(ask(R"({"cmd":"set_guest_caps","caps":[{"addr":"100.64.0.7","capabilities":2},)"
                  R"({"addr":"fd2f:9c0a:71e4::7","capabilities":2},{"addr":"100.64.0.8"}]})"),
              R"({"ok":true})");
    std::vector<std::pair<uint32_t, uint32_t>> want = {{0x64400007, 2}, {0x64400008, 0}};
    EXPECT_EQ(tunnel->caps, want);
    EXPECT_TRUE(LogCapture::get().wait_for_line(
        "set_guest_caps: 2 grants [(100.64.0.7, 2), (100.64.0.8, 0)]"));
    ask(R"({"cmd":"set_guest_caps"})");
    EXPECT_TRUE(tunnel->caps.empty());
    EXPECT_TRUE(LogCapture::get().wait_for_line("set_guest_caps: 0 grants []"));
}

TEST_F(Dispatch, RelayAllowlistIsDecodedAndLoggedOnlyWhenChanged) {
    std::string a(64, 'a'), b(64, 'b');
    EXPECT_EQ(
        ask(R"({"cmd":"set_relay_allowlist","own":[")" + a +
            R"(","zz"],"grants":[{"device_key":")" + b + R"(","peer_keys":[")" + a + R"("]}]})"),
        R"({"ok":true})");
    ASSERT_TRUE(tunnel->allowlist);
    EXPECT_EQ(tunnel->allowlist->own.size(), 1u);
    EXPECT_EQ(tunnel->allowlist->grants.size(), 1u);
    EXPECT_TRUE(LogCapture::get().wait_for_line(
        "set_relay_allowlist: 1 own device(s), 1 shared device(s)"));
    tunnel->allowlist_changed = vq::fail("tunnel not started");
    EXPECT_EQ(ask(R"({"cmd":"set_relay_allowlist"})"),
              R"({"ok":false,"error":"tunnel not started"})");
}

TEST_F(Dispatch, FolderAclFillsTablesAndLogsCounts) {
    namespace w = vq::helper::talk::webdav;
    EXPECT_EQ(
        ask(R"({"cmd":"set_folder_acl","addr_accounts":[{"addr":"100.64.0.9","account":5},)"
            R"({"addr":"nope","account":6},{"addr":"fd2f:9c0a:71e4::9","account":7}],)"
            R"("acl":[{"share":"docs","accounts":[1]},{"share":"docs","accounts":[2,3]}],)"
            R"("files":[{"account":5,"paths":["\\docs\\a\\.\\b.txt","//docs//a/b.txt","docs"]}],)"
            R"("rooms":[{"share":"r","room":"x","accounts":[4,4]}]})"),
        R"({"ok":true})");
    EXPECT_TRUE(
        LogCapture::get().wait_for_line("set_folder_acl: 2 guests, 2 shares scoped, 1 accounts "
                                        "with file grants (§5), 1 room shares (§6bd)"));
    auto guests = w::guest_accounts();
    EXPECT_EQ(guests.size(), 2u);
    EXPECT_EQ(guests.at(*w::IpAddress::parse("100.64.0.9")), 5u);
    EXPECT_EQ(w::folder_acl().at("docs"), (std::set<uint32_t>{2, 3}));
    EXPECT_EQ(w::file_acl().at(5), (std::set<std::string>{"docs/a/b.txt"}));
    EXPECT_EQ(w::room_shares().at("r").accounts, (std::set<uint32_t>{4}));
    ask(R"({"cmd":"set_folder_acl"})");
    EXPECT_TRUE(w::guest_accounts().empty());
    EXPECT_TRUE(w::folder_acl().empty());
    EXPECT_TRUE(w::file_acl().empty());
    EXPECT_TRUE(w::room_shares().empty());
}

TEST_F(Dispatch, DeprecatedShareAddrsAreCountedOnly) {
    EXPECT_EQ(ask(R"({"cmd":"set_folder_share_addrs","addrs":["a","b"]})"), R"({"ok":true})");
    EXPECT_TRUE(
        LogCapture::get().wait_for_line("set_folder_share_addrs(deprecated): 2 addrs ignored"));
}

TEST_F(Dispatch, MigrateLegacyHandsBackFiles) {
    services.migrate_legacy = [] {
        return vq::Result<std::vector<MigratedFile>>(std::vector<MigratedFile>{{"a.json", "7b7d"}});
    };
    EXPECT_EQ(ask(R"({"cmd":"migrate_legacy"})"),
              R"({"ok":true,"files":[{"path":"a.json","hex":"7b7d"}]})");
}

TEST(AgentDispatch, ServesOnlyBackupCommands) {
    UnavailableBackupService backup;
    EXPECT_EQ(
        *agent_reply(R"({"cmd":"start_tunnel","virtual_id":1,"wintun_dll_path":""})", backup),
        R"j({"ok":false,"error":"backup agent: 백업 명령만 처리한다(터널 요청은 17900번으로)"})j");
    EXPECT_EQ(
        *agent_reply(R"({"cmd":"get_status"})", backup),
        R"j({"ok":false,"error":"backup agent: 백업 명령만 처리한다(터널 요청은 17900번으로)"})j");
    EXPECT_EQ(*agent_reply(R"({"cmd":"query_backup_index"})", backup),
              R"({"ok":false,"error":"backup engine not available in this build"})");
    EXPECT_TRUE(agent_reply("", backup)->starts_with(R"({"ok":false,"error":"bad request: )"));
}

TEST(AccessTables, FileKeyNormalisation) {
    namespace w = vq::helper::talk::webdav;
    struct Case {
        const char* share;
        const char* path;
        const char* key;
    } cases[] = {
        {"docs", "a/b.txt", "docs/a/b.txt"},
        {"docs", "a\\b.txt", "docs/a/b.txt"},
        {"docs", "//a//./b.txt", "docs/a/b.txt"},
        {"docs", "a/../b", "docs/a/../b"},
        {"docs", "", "docs/"},
        {"docs", "./", "docs/"},
    };
    for (const auto& c : cases) EXPECT_EQ(w::file_key(c.share, c.path), c.key) << c.path;
}

TEST(AccessTables, GuestSourcesFromPeers) {
    namespace w = vq::helper::talk::webdav;
    std::vector<vq::wg::PeerConfig> peers(4);
    peers[0].virtual_id = 258;
    peers[0].my_source_ipv4 = "10.0.0.1";
    peers[1].virtual_id = 259;
    peers[1].my_source_ipv4 = "0.0.0.0";
    peers[2].virtual_id = 260;
    peers[2].my_source_ipv4 = "bad";
    peers[3].virtual_id = 258;  // later peer with the same vid replaces the earlier one
    peers[3].my_source_ipv4 = "10.0.0.3";
    w::set_guest_sources(peers);
    auto t = w::guest_sources();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t.begin()->first.text(), "fd2f:9c0a:71e4::102");
    EXPECT_EQ(t.begin()->second, 0x0A000003u);
}
