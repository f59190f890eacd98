// Decoding the answers of the daemon and the coordination server into records.
#include <gtest/gtest.h>

#include "core/coordinator_client.h"
#include "core/service_client.h"
#include "util/json_fields.h"

namespace {

using namespace vq::app;
using Json = nlohmann::ordered_json;
namespace sc = vq::app::service_client;
namespace co = vq::app::coordinator;

TEST(DaemonRecords, Defaults) {
    auto st = sc::TunnelStatus::fromJson(
        Json::parse(R"({"tunnel_active":true,"peers":[{"virtual_id":7}]})"));
    EXPECT_TRUE(st.exitCapabilityAvailable);
    EXPECT_EQ(st.serviceVersion, 0);
    EXPECT_FALSE(st.address.has_value());
    ASSERT_EQ(st.peers.size(), 1);
    EXPECT_EQ(st.peers[0].state, "");
    // The daemon writes null for what it does not have.
    auto nulls = sc::TunnelStatus::fromJson(
        Json::parse(R"({"ok":true,"address":null,"vpn_consume_vid":null,"service_version":28})"));
    EXPECT_FALSE(nulls.vpnConsumeVid.has_value());
    EXPECT_EQ(nulls.serviceVersion, 28);
    EXPECT_THROW(sc::TunnelStatus::fromJson(Json::parse(R"({"tunnel_active":"yes"})")),
                 vq::app::json::FieldError);
    EXPECT_THROW(sc::WgInfo::fromJson(Json::parse(R"({"ok":true})")), vq::app::json::FieldError);
}

TEST(DaemonRecords, CheckedAnswers) {
    struct Case {
        const char* answer;
        bool ok;
        const char* message;
    };
    const Case cases[] = {
        {R"({"ok":true})", true, ""},
        {R"({"ok":false})", false, "set_peers failed: null"},
        {R"({"ok":false,"error":"tunnel not started"})", false,
         "set_peers failed: tunnel not started"},
        {R"({"error":"x"})", false, "set_peers failed: x"},
        {R"({"ok":"true"})", false, "set_peers failed: null"},
    };
    for (const auto& c : cases) {
        auto r = sc::checkOk(Json::parse(c.answer), "set_peers");
        EXPECT_EQ(r.has_value(), c.ok) << c.answer;
        if (!r) {
            EXPECT_EQ(r.error().kind, sc::ErrorKind::Command);
            EXPECT_EQ(r.error().message, c.message);
        }
    }
}

TEST(DaemonRecords, AnswerBytes) {
    struct Case {
        QByteArray bytes;
        bool ok;
        sc::ErrorKind kind;
    };
    const Case cases[] = {
        {"", false, sc::ErrorKind::Format},
        {"{\"ok\":true,\"x\":\"\xff\"}", false, sc::ErrorKind::Format},
        {"{\"ok\":tru", false, sc::ErrorKind::Format},
        {"[1,2]", false, sc::ErrorKind::Type},
        {"\"text\"", false, sc::ErrorKind::Type},
        {"{\"ok\":true,\"error\":\"\xea\xb0\x80\"}", true, sc::ErrorKind::Format},
    };
    for (const auto& c : cases) {
        auto r = sc::decodeAnswer(c.bytes);
        EXPECT_EQ(r.has_value(), c.ok) << c.bytes.toStdString();
        if (!r) {
            EXPECT_EQ(r.error().kind, c.kind) << c.bytes.toStdString();
        }
    }
}

TEST(DaemonRecords, BackupAndShares) {
    auto st = sc::BackupStatus::fromJson(Json::parse(R"({
        "phase":"watching","indexed":12.9,"root_states":[{"name":"Docs","state":"denied"},
        {"id":"r2","name":"Other"}],"config":{"enabled":true,"roots":[{"id":"r2","excludes":["*.tmp",3]}]}})"));
    EXPECT_EQ(st.indexed, 12);
    EXPECT_EQ(st.config.roots[0].excludes, QStringList({"*.tmp", "3"}));
    sc::BackupRoot docs;
    docs.id = "r1";
    docs.name = "Docs";
    ASSERT_TRUE(st.stateFor(docs).has_value());
    EXPECT_EQ(st.stateFor(docs)->state, "denied");
    sc::BackupRoot other;
    other.id = "r2";
    EXPECT_EQ(st.stateFor(other)->name, "Other");
    EXPECT_FALSE(sc::BackupStatus::fromJson(Json::object()).config.runnable());
    EXPECT_EQ(
        sc::BackupConfig().toJson().dump(),
        R"({"enabled":false,"target_host":"","target_share":"","target_label":"","my_device":"","roots":[]})");

    auto share =
        sc::ShareFolder::fromJson(Json::parse(R"({"path":"/home/u/Projects/","peers":["a"]})"));
    EXPECT_EQ(share.name(), "Projects");
    EXPECT_EQ(share.origin, "legacy");
    EXPECT_TRUE(share.online);
    EXPECT_EQ(sc::ShareFolder::fromJson(Json::parse(R"({"path":"C:\\a\\b","name":"N"})")).name(),
              "N");
    EXPECT_TRUE(sc::ShareRegisterException{"need_credentials: x"}.needsCredentials());
    EXPECT_TRUE(sc::ShareRegisterException{"unreachable"}.unreachable());
    EXPECT_FALSE(sc::ShareRegisterException{"x unreachable"}.unreachable());

    sc::PeerConfig p;
    p.virtualId = 300;
    p.wgPublicKey = "k";
    p.endpoints = {"10.0.0.5:51820"};
    auto record = p.toSchema();
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(
        vq::wg::to_json(*record).dump(),
        R"({"virtual_id":300,"wg_public_key":"k","endpoints":["10.0.0.5:51820"],"ipv4":"","my_source_ipv4":"","live":false})");
}

TEST(DaemonRecords, RoomChannelStatusAsTheCoreLibraryWritesIt) {
    // A job with its thread: message times are unix seconds.
    const auto status = Json::parse(R"({"ok":true,"device":"mac-b","role":"worker",
        "project":"p","jobs":[{"id":"job-1","title":"t","kind":"order","from":"mac-a",
        "to":"mac-b","deadline":"","pending":["mac-b"],"reported":[],
        "thread":[{"author":"mac-a","role":"order","status":"","text":"t","ts":1797265182}]}],
        "history":[],"archived":0,"connected":[{"ip":"fd2f:9c0a:71e4::1","secs_ago":3}]})");
    EXPECT_NO_THROW(sc::TalkProject::check(status));
    auto textTime = status;
    textTime["jobs"][0]["thread"][0]["ts"] = "yesterday";
    EXPECT_THROW(sc::TalkProject::check(textTime), vq::app::json::FieldError);
}

TEST(CoordinatorRecords, Devices) {
    const QString zeros(64, '0');
    auto devices = co::devicesFromAnswer(Json::parse(R"({"devices":[
        {"virtual_id":5,"wg_public_key":")" + zeros.toStdString() +
                                                     R"(",
         "candidates":[{"addr":[10,0,0,5],"port":51820},{"addr":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,1],"port":1}],
         "os_info":"iOS 17.2","relay_role":1,"last_seen_ago_secs":12.7,"ai_host":"yes",
         "shares":[{"grantee_mesh_ipv4":1681916165,"capabilities":24.0}],
         "cross_mesh_peers":[{"my_source_ipv4":1681916165,"virtual_id":4294967297,"peer_ipv4":1681916166}]}]})"));
    ASSERT_EQ(devices.size(), 1);
    const auto& d = devices[0];
    EXPECT_EQ(d.endpoints, QStringList({"10.0.0.5:51820"}));
    EXPECT_FALSE(d.hasWgKey());
    EXPECT_TRUE(d.isMobileDevice());
    EXPECT_TRUE(d.isIOSDevice());
    EXPECT_FALSE(d.canBeExitNode());
    EXPECT_EQ(d.lastSeenAgoSecs, 12);
    EXPECT_FALSE(d.aiHost);
    EXPECT_EQ(d.shares[0].granteeIpv4, "100.64.1.5");
    EXPECT_TRUE(d.shares[0].ai());
    EXPECT_EQ(d.crossMeshPeers[0].virtualId, 1);
    EXPECT_EQ(d.crossMeshPeers[0].peerIpv4, "100.64.1.6");

    // Without "virtual_id", or with a required cross-mesh member missing, the whole list fails.
    EXPECT_THROW(
        co::devicesFromAnswer(Json::parse(R"({"devices":[{"virtual_id":1},{"device_name":"x"}]})")),
        vq::app::json::FieldError);
    EXPECT_THROW(
        co::devicesFromAnswer(Json::parse(
            R"({"devices":[{"virtual_id":1,"cross_mesh_peers":[{"virtual_id":2,"peer_ipv4":1}]}]})")),
        vq::app::json::FieldError);
    EXPECT_THROW(co::devicesFromAnswer(Json::parse(R"({"devices":[{"virtual_id":"1"}]})")),
                 vq::app::json::FieldError);
}

TEST(CoordinatorRecords, ListsFilteredByShape) {
    auto relays = co::relaysFromAnswer(Json::parse(
        R"({"relays":[{"address":"1.2.3.4:443","transport_mode":1,"cert_fp":"ab"},7,{"address":""},{"address":5}]})"));
    ASSERT_EQ(relays.size(), 1);
    auto relay = relays[0].toSchema();
    ASSERT_TRUE(relay.has_value());
    EXPECT_EQ(vq::wg::to_json(*relay).dump(),
              R"({"transport_mode":1,"address":"1.2.3.4:443","cert_fp":"ab"})");

    auto rooms = co::joinedRoomsFromAnswer(Json::parse(
        R"({"ok":true,"rooms":[{"room_id":"r","shared_virtual_id":9,"owner_account":2},{"room_id":"","shared_virtual_id":9},"x",{"room_id":"q"}]})"));
    ASSERT_TRUE(rooms.has_value());
    ASSERT_EQ(rooms->size(), 1);
    EXPECT_EQ(rooms->at(0).ownerAccount, 2);
    EXPECT_FALSE(co::joinedRoomsFromAnswer(Json::parse(R"({"ok":true,"rooms":{}})")).has_value());
    EXPECT_FALSE(co::joinedRoomsFromAnswer(Json::parse(R"({"rooms":[]})")).has_value());

    auto presence = co::presenceFromAnswer(Json::parse(
        R"({"devices":[{"virtual_id":3,"state":"online"},{"virtual_id":4,"state":""},{"virtual_id":0,"state":"x"}]})"));
    EXPECT_EQ(presence.size(), 1);
    EXPECT_EQ(presence.value(3), "online");
}

TEST(CoordinatorRecords, RelayAllowlistOrders) {
    auto key = [](char c) { return QString(64, c); };
    co::RemoteDevice a;
    a.virtualId = 1;
    a.wgPublicKey = key('C');
    co::CrossMeshPeer share;
    share.wgPublicKey = key('f');
    share.origin = "share";
    co::CrossMeshPeer share2 = share;
    share2.wgPublicKey = key('E');
    co::CrossMeshPeer room = share;
    room.wgPublicKey = key('d');
    room.origin = "room";
    co::CrossMeshPeer zero = share;
    zero.wgPublicKey = key('0');
    a.crossMeshPeers = {share, room, share2, zero};
    co::RemoteDevice b;
    b.virtualId = 2;
    b.wgPublicKey = key('a');
    co::RemoteDevice shared;
    shared.virtualId = 3;
    shared.wgPublicKey = key('b');
    shared.sharedFromAccount = 9;
    co::RemoteDevice noKey;
    noKey.virtualId = 4;
    auto j =
        vq::helper::write_request(co::relayAllowlistFromDevices({a, b, shared, noKey}).toSchema());
    j.erase("cmd");
    const std::string A(64, 'a'), c(64, 'c'), C(64, 'C'), e(64, 'e'), f(64, 'f');
    EXPECT_EQ(j.dump(), R"({"own":[")" + A + R"(",")" + c + R"("],"grants":[{"device_key":")" + C +
                            R"(","peer_keys":[")" + e + R"(",")" + f + R"("]}]})");
}

}  // namespace
