#include <gtest/gtest.h>

#include "vq/schema/commands.h"

using namespace vq::helper;

namespace {

Request read_ok(const std::string& text) {
    auto r = read_request(text);
    EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().text);
    return r ? *r : Request(GetStatus{});
}

std::string reply_text(const Json& j) {
    return encode_reply(j).value();
}

}  // namespace

TEST(RequestReader, Table) {
    const std::string key(64, 'a');
    struct Case {
        std::string text;
        int command;        // index in the command table, or -1 when the reading fails
        const char* error;  // expected error text (prefix) when it fails
    } cases[] = {
        {R"({"cmd":"get_status"})", 2, nullptr},
        {R"( {"virtual_id":"x","cmd":"get_status"} )", 2, nullptr},
        {R"({"cmd":"stop_tunnel","x":{"y":[1,{}]}})", 1, nullptr},
        {R"({"cmd":"Get_Status"})", -1,
         "unknown variant \"Get_Status\", expected one of `start_tunnel`"},
        {R"({"cmd":"nope"})", -1, "unknown variant"},
        {R"({"cmd":7})", -1, "invalid type: integer `7`"},
        {R"({"cmd":null})", -1, "invalid type: null"},
        {R"({"virtual_id":1})", -1, "missing field `cmd`"},
        {R"({"cmd":"get_status","cmd":"get_status"})", -1, "duplicate field `cmd`"},
        {R"({"cmd":"get_status","cmd":"stop_tunnel"})", -1, "duplicate field `cmd`"},
        {R"(["get_status"])", -1, "invalid type: sequence"},
        {R"("get_status")", -1, "invalid type: string"},
        {"", -1, ""},
        {"\xEF\xBB\xBF{\"cmd\":\"get_status\"}", -1, ""},
        {R"({"cmd":"get_status"} {})", -1, ""},
        {R"({"cmd":"start_tunnel","virtual_id":5})", -1, "missing field `wintun_dll_path`"},
        {R"({"cmd":"start_tunnel","virtual_id":5,"wintun_dll_path":""})", 0, nullptr},
        {R"({"cmd":"start_tunnel","virtual_id":4294967295,"wintun_dll_path":""})", 0, nullptr},
        {R"({"cmd":"start_tunnel","virtual_id":4294967296,"wintun_dll_path":""})", -1,
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"cmd":"start_tunnel","virtual_id":-1,"wintun_dll_path":""})", -1, "invalid value"},
        {R"({"cmd":"start_tunnel","virtual_id":5.0,"wintun_dll_path":""})", -1,
         "invalid type: floating"},
        {R"({"cmd":"start_tunnel","virtual_id":1e2,"wintun_dll_path":""})", -1,
         "invalid type: floating"},
        {R"({"cmd":"start_tunnel","virtual_id":"5","wintun_dll_path":""})", -1,
         "invalid type: string"},
        {R"({"cmd":"start_tunnel","virtual_id":5,"wintun_dll_path":"","my_ipv4":null})", -1,
         "invalid type: null"},
        {R"({"cmd":"log","line":"a","line":"b"})", -1, "duplicate field `line`"},
        {R"({"cmd":"log","line":"a","extra":{"x":[1]}})", 3, nullptr},
        {R"({"cmd":"log"})", -1, "missing field `line`"},
        {R"({"cmd":"log","line":5})", -1, "invalid type: integer"},
        {R"({"cmd":"set_peers"})", -1, "missing field `peers`"},
        {R"({"cmd":"set_peers","peers":[{"virtual_id":1,"wg_public_key":")" + key + R"("}]})", -1,
         "missing field `endpoints`"},
        {R"({"cmd":"set_peers","peers":[{"virtual_id":1,"wg_public_key":")" + key +
             R"(","endpoints":[]}]})",
         5, nullptr},
        {R"({"cmd":"set_peers","peers":null})", -1, "invalid type: null"},
        {R"({"cmd":"set_folder_share_addrs","addrs":["a"]})", 6, nullptr},
        {R"({"cmd":"set_folder_acl"})", 7, nullptr},
        {R"({"cmd":"set_folder_acl","acl":[{"accounts":[1]}]})", -1, "missing field `share`"},
        {R"({"cmd":"set_folder_acl","files":[{"account":1,"paths":[1]}]})", -1, "invalid type"},
        {R"({"cmd":"set_guest_caps","caps":[{"addr":"100.64.0.1"}]})", 8, nullptr},
        {R"({"cmd":"set_guest_caps","caps":[{"capabilities":2}]})", -1, "missing field `addr`"},
        {R"({"cmd":"set_guest_caps","caps":[5]})", -1,
         "invalid type: integer `5`, expected struct GuestCapEntry"},
        {R"({"cmd":"get_backup_status"})", 9, nullptr},
        {R"({"cmd":"set_backup_config"})", -1, "missing field `config`"},
        {R"({"cmd":"set_backup_config","config":"x"})", -1, "invalid type: string"},
        {R"({"cmd":"set_backup_config","config":{"enabled":true}})", 10, nullptr},
        {R"({"cmd":"backup_now"})", 11, nullptr},
        {R"({"cmd":"query_backup_index","limit":18446744073709551615})", 12, nullptr},
        {R"({"cmd":"query_backup_index","limit":-1})", -1, "invalid value"},
        {R"({"cmd":"set_relay_candidates","candidates":[{}]})", 13, nullptr},
        {R"({"cmd":"set_relay_candidates","candidates":[{"transport_mode":256}]})", -1,
         "invalid value"},
        {R"({"cmd":"set_relay_allowlist","own":["zz"],"grants":[{"device_key":"q"}]})", 14,
         nullptr},
        {R"({"cmd":"set_relay_allowlist","grants":[{"peer_keys":[]}]})", -1,
         "missing field `device_key`"},
        {R"({"cmd":"set_exit_gateway"})", -1, "missing field `enabled`"},
        {R"({"cmd":"set_exit_gateway","enabled":1})", -1, "invalid type: integer"},
        {R"({"cmd":"set_exit_gateway","enabled":false})", 15, nullptr},
        {R"({"cmd":"set_vpn_consume"})", 16, nullptr},
        {R"({"cmd":"set_vpn_consume","exit_virtual_id":null})", 16, nullptr},
        {R"({"cmd":"set_vpn_consume","exit_virtual_id":"7"})", -1, "invalid type: string"},
        {R"({"cmd":"install_exit_capability"})", 17, nullptr},
        {R"({"cmd":"network_changed"})", 18, nullptr},
        {R"({"cmd":"migrate_legacy"})", 19, nullptr},
    };
    for (const auto& c : cases) {
        auto r = read_request(c.text);
        if (c.command >= 0) {
            ASSERT_TRUE(r) << c.text << ": " << r.error().text;
            EXPECT_EQ(int(r->index()), c.command) << c.text;
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_FALSE(r.error().text.empty()) << c.text;
            EXPECT_TRUE(r.error().text.starts_with(c.error))
                << c.text << "\n  got: " << r.error().text << "\n want: " << c.error;
        }
    }
}

TEST(RequestReader, DefaultsAndValues) {
    auto st = std::get<StartTunnel>(
        read_ok(R"({"cmd":"start_tunnel","virtual_id":5,"wintun_dll_path":""})"));
    EXPECT_EQ(st.virtual_id, 5u);
    EXPECT_EQ(st.my_ipv4, "");

    auto q = std::get<QueryBackupIndex>(read_ok(R"({"cmd":"query_backup_index"})"));
    EXPECT_EQ(q.query, "");
    EXPECT_EQ(q.limit, 200u);

    EXPECT_FALSE(std::get<SetVpnConsume>(read_ok(R"({"cmd":"set_vpn_consume"})")).exit_virtual_id);
    EXPECT_FALSE(
        std::get<SetVpnConsume>(read_ok(R"({"cmd":"set_vpn_consume","exit_virtual_id":null})"))
            .exit_virtual_id);
    EXPECT_EQ(std::get<SetVpnConsume>(read_ok(R"({"cmd":"set_vpn_consume","exit_virtual_id":9})"))
                  .exit_virtual_id,
              9u);

    auto acl = std::get<SetFolderAcl>(read_ok(R"({"cmd":"set_folder_acl"})"));
    EXPECT_TRUE(acl.addr_accounts.empty() && acl.acl.empty() && acl.files.empty() &&
                acl.rooms.empty());

    auto caps =
        std::get<SetGuestCaps>(read_ok(R"({"cmd":"set_guest_caps","caps":[{"addr":"a"}]})"));
    ASSERT_EQ(caps.caps.size(), 1u);
    EXPECT_EQ(caps.caps[0].capabilities, 0u);

    auto rooms = std::get<SetFolderAcl>(
        read_ok(R"({"cmd":"set_folder_acl","rooms":[{"share":"s","accounts":[1,1]}]})"));
    ASSERT_EQ(rooms.rooms.size(), 1u);
    EXPECT_EQ(rooms.rooms[0].room, "");
    EXPECT_EQ(rooms.rooms[0].accounts, (std::vector<uint32_t>{1, 1}));

    auto cand = std::get<SetRelayCandidates>(read_ok(R"({"cmd":"set_relay_candidates"})"));
    EXPECT_TRUE(cand.candidates.empty());

    auto peers = std::get<SetPeers>(read_ok(
        R"({"cmd":"set_peers","peers":[{"virtual_id":3,"wg_public_key":"k","endpoints":["1.2.3.4:5"]}]})"));
    ASSERT_EQ(peers.peers.size(), 1u);
    EXPECT_TRUE(peers.peers[0].live);

    EXPECT_EQ(std::get<Log>(read_ok(R"({"cmd":"log","line":"한국어 \u0041"})")).line, "한국어 A");
}

TEST(RequestReader, ErrorTextIsAlwaysEncodable) {
    for (std::string text : {std::string("{\"cmd\":\"\xC3\"}"), std::string("\xFF\xFE"),
                             std::string("{\"cmd\":\"get_status\"}\xC3")}) {
        auto r = read_request(text);
        ASSERT_FALSE(r);
        EXPECT_TRUE(encode_reply(error_reply("malformed request: " + r.error().text)));
    }
}

TEST(Replies, GoldenShapes) {
    EXPECT_EQ(reply_text(plain_reply()), R"({"ok":true})");
    EXPECT_EQ(reply_text(error_reply("터널 \"x\"\n")),
              "{\"ok\":false,\"error\":\"터널 \\\"x\\\"\\n\"}");
    EXPECT_EQ(reply_text(address_reply("100.64.1.44")), R"({"ok":true,"address":"100.64.1.44"})");
    EXPECT_EQ(reply_text(status_reply({})),
              R"({"registered":false,"virtual_id":null,"tunnel_active":false,"address":null,)"
              R"("error":null,"service_version":28,"exit_gateway_enabled":false,)"
              R"("vpn_consume_vid":null,"exit_capability_available":true,"peers":[]})");
    StatusReply s;
    s.virtual_id = 300;
    s.tunnel_active = true;
    s.address = "100.64.1.44";
    s.error = "이전 오류";
    s.exit_gateway_enabled = true;
    s.vpn_consume_vid = 7;
    vq::wg::PeerLiveness l;
    l.virtual_id = 9;
    s.peers = {l};
    EXPECT_EQ(reply_text(status_reply(s)),
              R"({"registered":true,"virtual_id":300,"tunnel_active":true,"address":"100.64.1.44",)"
              R"("error":"이전 오류","service_version":28,"exit_gateway_enabled":true,)"
              R"("vpn_consume_vid":7,"exit_capability_available":true,"peers":[{"virtual_id":9,)"
              R"("state":"dropped","silent_secs":null,"path":"none","direct_silent_secs":null,)"
              R"("relay_silent_secs":null,"traffic":{"rx_data":0,"rx_keepalive":0,"rx_hs_init":0,)"
              R"("rx_hs_resp":0,"rx_other":0,"rx_cookie":0,"rx_off_path":0,"rx_relay":0,)"
              R"("tx_data":0,"tx_hs_init":0}}]})");
    EXPECT_EQ(
        reply_text(wg_info_reply(
            {std::string(64, 'a'), {"192.168.1.2:51820", "[2001:db8::1]:4"}, 51820, 3, 0, ""})),
        R"({"ok":true,"wg_public_key":")" + std::string(64, 'a') +
            R"(","candidates":["192.168.1.2:51820","[2001:db8::1]:4"],"udp_port":51820,)"
            R"("reachability_grade":3,"relay_443_port":0,"relay_443_cert_fp":""})");
    BackupStatusReply b;
    b.phase = "off";
    b.roots = 2;
    b.last_upload_ms = -1;
    b.last_error = "대상 없음";
    b.root_states = {{"r1", "Docs", "denied", "권한 없음"}};
    b.config = Json::parse(R"({"enabled":false})");
    EXPECT_EQ(reply_text(backup_status_reply(b)),
              R"({"ok":true,"phase":"off","watching":0,"roots":2,"indexed":0,"pending":0,)"
              R"("last_upload_ms":-1,"last_error":"대상 없음","current":"","uploaded":0,)"
              R"("root_states":[{"id":"r1","name":"Docs","state":"denied","detail":"권한 없음"}],)"
              R"("config":{"enabled":false}})");
    EXPECT_EQ(reply_text(index_reply({{"r1", "a/b.txt", 10, 1700000000000, "dev", true}})),
              R"({"ok":true,"total":1,"rows":[{"root":"r1","path":"a/b.txt","size":10,)"
              R"("uploaded_ms":1700000000000,"dest":"dev","source_exists":true}]})");
    EXPECT_EQ(reply_text(index_reply({})), R"({"ok":true,"total":0,"rows":[]})");
    EXPECT_EQ(reply_text(capability_reply()), R"({"ok":true,"restart_required":false})");
    EXPECT_EQ(reply_text(import_reply({{"settings.json", "7b7d"}, {"chat_threads/a.json", ""}})),
              R"({"ok":true,"files":[{"path":"settings.json","hex":"7b7d"},)"
              R"({"path":"chat_threads/a.json","hex":""}]})");
}

TEST(Replies, UnencodableTextFallsBack) {
    EXPECT_FALSE(encode_reply(error_reply("\xC3")));
    EXPECT_EQ(encode_reply_or_fallback(error_reply("\xC3")), kFallbackReply);
    EXPECT_EQ(kFallbackReply.size(), 51u);
}
