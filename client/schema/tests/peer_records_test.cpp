#include <gtest/gtest.h>

#include "vq/schema/peer_records.h"

using namespace vq::wg;
using vq::json::parse_strict;

namespace {
const std::string kKey = std::string(32, 'a') + std::string(32, 'B');

Json j(const std::string& text) {
    auto r = parse_strict(text);
    EXPECT_TRUE(r) << text;
    return r ? *r : Json();
}
}  // namespace

TEST(PeerConfigReader, MinimalObjectTakesDefaults) {
    auto p =
        read_peer_config(j(R"({"virtual_id":7,"wg_public_key":")" + kKey + R"(","endpoints":[]})"));
    ASSERT_TRUE(p) << p.error().text;
    EXPECT_EQ(p->virtual_id, 7u);
    EXPECT_EQ(p->wg_public_key, kKey);
    EXPECT_TRUE(p->endpoints.empty());
    EXPECT_EQ(p->ipv4, "");
    EXPECT_EQ(p->my_source_ipv4, "");
    EXPECT_TRUE(p->live);
}

TEST(PeerConfigReader, Table) {
    const std::string k = "\"" + kKey + "\"";
    struct Case {
        std::string text;
        const char* error;  // nullptr: reads
    } cases[] = {
        {R"({"virtual_id":1,"wg_public_key":)" + k + R"(,"endpoints":["1.2.3.4:5"],"name":"x"})",
         nullptr},
        {R"({"virtual_id":1,"wg_public_key":)" + k + "}", "missing field `endpoints`"},
        {R"({"virtual_id":1,"wg_public_key":)" + k + R"(,"endpoints":[],"live":1})",
         "invalid type: integer `1`, expected a boolean"},
        {R"({"virtual_id":1,"wg_public_key":)" + k + R"(,"endpoints":[],"my_source_ipv4":null})",
         "invalid type: null, expected a string"},
        {R"({"virtual_id":1,"virtual_id":2,"wg_public_key":)" + k + R"(,"endpoints":[]})",
         "duplicate field `virtual_id`"},
        {R"({"virtual_id":4294967296,"wg_public_key":)" + k + R"(,"endpoints":[]})",
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"virtual_id":-1,"wg_public_key":)" + k + R"(,"endpoints":[]})",
         "invalid value: integer `-1`, expected u32"},
        {R"({"virtual_id":1.0,"wg_public_key":)" + k + R"(,"endpoints":[]})",
         "invalid type: floating point `1.0`, expected u32"},
        {R"({"virtual_id":1,"wg_public_key":)" + k + R"(,"endpoints":[5]})",
         "invalid type: integer `5`, expected a string"},
        {R"({"virtual_id":1,"wg_public_key":)" + k + R"(,"endpoints":"1.2.3.4:5"})",
         "invalid type: string \"1.2.3.4:5\", expected a sequence"},
        // A key of the wrong length is read; the data plane ignores the peer later.
        {R"({"virtual_id":1,"wg_public_key":"abc","endpoints":[]})", nullptr},
        {"[1," + k + ",[]]", nullptr},
        {"[1," + k + R"(,[],"100.64.0.9","10.0.0.1",false])", nullptr},
        {"[1," + k + "]", "invalid length 2, expected struct PeerConfig with 6 elements"},
        {"[1," + k + R"(,[],"","",true,7])",
         "invalid length 7, expected struct PeerConfig with 6 elements"},
        {"7", "invalid type: integer `7`, expected struct PeerConfig"},
        {"null", "invalid type: null, expected struct PeerConfig"},
    };
    for (const auto& c : cases) {
        auto p = read_peer_config(j(c.text));
        if (c.error) {
            ASSERT_FALSE(p) << c.text;
            EXPECT_EQ(p.error().text, c.error) << c.text;
        } else {
            EXPECT_TRUE(p) << c.text << ": " << p.error().text;
        }
    }
}

TEST(PeerConfigReader, ArrayFormFillsInFieldOrder) {
    auto p =
        read_peer_config(j("[9,\"" + kKey + R"(",["[fd00::1]:5"],"100.64.0.9","10.1.1.1",false])"));
    ASSERT_TRUE(p);
    PeerConfig want{9, kKey, {"[fd00::1]:5"}, "100.64.0.9", "10.1.1.1", false};
    EXPECT_EQ(*p, want);
}

TEST(PeerConfigReader, ListIsAllOrNothing) {
    const std::string good = R"({"virtual_id":1,"wg_public_key":")" + kKey + R"(","endpoints":[]})";
    EXPECT_EQ(read_peer_configs(j("[" + good + "," + good + "]"))->size(), 2u);
    EXPECT_TRUE(read_peer_configs(j("[]"))->empty());
    EXPECT_FALSE(read_peer_configs(j("[" + good + R"(,{"virtual_id":2}])")));
    EXPECT_FALSE(read_peer_configs(j(good)));  // not an array
}

TEST(PeerConfig, InterpretsItsTexts) {
    PeerConfig p;
    p.virtual_id = 0x400000 + 0x0102;  // only the low 22 bits count
    EXPECT_EQ(p.overlay_ipv4(), 0x64400102u);
    for (const char* bad : {"", "0.0.0.0", "not an address", "1.2.3", "01.2.3.4"}) {
        p.ipv4 = bad;
        EXPECT_EQ(p.overlay_ipv4(), 0x64400102u) << bad;
    }
    p.ipv4 = "100.64.7.8";
    EXPECT_EQ(p.overlay_ipv4(), 0x64400708u);
    p.virtual_id = 4194304;
    p.ipv4 = "";
    EXPECT_EQ(p.overlay_ipv4(), 0x64400000u);

    EXPECT_FALSE(p.source_ipv4());
    p.my_source_ipv4 = "0.0.0.0";
    EXPECT_FALSE(p.source_ipv4());
    p.my_source_ipv4 = "10.0.0.2";
    EXPECT_EQ(p.source_ipv4(), 0x0A000002u);

    for (auto key : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g",
                     " " + kKey.substr(1)}) {
        p.wg_public_key = key;
        EXPECT_FALSE(p.public_key()) << key;
    }
    p.wg_public_key = kKey;
    auto key = p.public_key();
    ASSERT_TRUE(key);
    EXPECT_EQ((*key)[0], 0xaa);
    EXPECT_EQ((*key)[31], 0xbb);
}

TEST(RelayCandidateReader, Table) {
    struct Case {
        const char* text;
        const char* error;
        RelayCandidate want;
    } cases[] = {
        {"{}", nullptr, {0, "", ""}},
        {R"({"transport_mode":1,"address":"r.example:443","cert_fp":"ab","x":[1]})",
         nullptr,
         {1, "r.example:443", "ab"}},
        {R"({"transport_mode":255})", nullptr, {255, "", ""}},
        {R"({"transport_mode":256})", "invalid value: integer `256`, expected u8", {}},
        {R"({"transport_mode":null})", "invalid type: null, expected u8", {}},
        {R"({"address":"a","address":"b"})", "duplicate field `address`", {}},
        {"[]", nullptr, {0, "", ""}},
        {R"([1,"h:443","ff"])", nullptr, {1, "h:443", "ff"}},
        {R"([1,"h:443","ff",0])",
         "invalid length 4, expected struct RelayCandidate with 3 elements",
         {}},
        {R"("x")", "invalid type: string \"x\", expected struct RelayCandidate", {}},
    };
    for (const auto& c : cases) {
        auto r = read_relay_candidate(j(c.text));
        if (c.error) {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error().text, c.error) << c.text;
        } else {
            ASSERT_TRUE(r) << c.text << ": " << r.error().text;
            EXPECT_EQ(*r, c.want) << c.text;
        }
    }
    EXPECT_FALSE(read_relay_candidates(j("{}")));
    EXPECT_FALSE(read_relay_candidates(j(R"([{}, {"transport_mode":-1}])")));
}

TEST(PeerRecordsWriter, LivenessGolden) {
    PeerLiveness never;
    never.virtual_id = 7;
    EXPECT_EQ(to_json(never).dump(),
              R"({"virtual_id":7,"state":"dropped","silent_secs":null,"path":"none",)"
              R"("direct_silent_secs":null,"relay_silent_secs":null,"traffic":{"rx_data":0,)"
              R"("rx_keepalive":0,"rx_hs_init":0,"rx_hs_resp":0,"rx_other":0,"rx_cookie":0,)"
              R"("rx_off_path":0,"rx_relay":0,"tx_data":0,"tx_hs_init":0}})");

    PeerLiveness l;
    l.virtual_id = 4294967295u;
    l.state = LivenessState::Connected;
    l.silent_secs = 3;
    l.path = PathKind::Relay;
    l.relay_silent_secs = 3;
    l.traffic = {1, 2, 3, 4, 5, 6, 7, 8, 9, UINT64_MAX};
    EXPECT_EQ(to_json(std::vector<PeerLiveness>{l}).dump(),
              R"([{"virtual_id":4294967295,"state":"connected","silent_secs":3,"path":"relay",)"
              R"("direct_silent_secs":null,"relay_silent_secs":3,"traffic":{"rx_data":1,)"
              R"("rx_keepalive":2,"rx_hs_init":3,"rx_hs_resp":4,"rx_other":5,"rx_cookie":6,)"
              R"("rx_off_path":7,"rx_relay":8,"tx_data":9,"tx_hs_init":18446744073709551615}}])");
    EXPECT_EQ(to_text(LivenessState::Stale), "stale");
    EXPECT_EQ(to_text(PathKind::Direct), "direct");
}

TEST(PeerRecordsWriter, RequestRecordsRoundTrip) {
    PeerConfig p{5, kKey, {"1.2.3.4:5"}, "", "10.0.0.1", false};
    EXPECT_EQ(to_json(p).dump(), R"({"virtual_id":5,"wg_public_key":")" + kKey +
                                     R"(","endpoints":["1.2.3.4:5"],"ipv4":"",)"
                                     R"("my_source_ipv4":"10.0.0.1","live":false})");
    EXPECT_EQ(*read_peer_config(to_json(p)), p);
    RelayCandidate c{1, "h:443", "ff"};
    EXPECT_EQ(to_json(c).dump(), R"({"transport_mode":1,"address":"h:443","cert_fp":"ff"})");
    EXPECT_EQ(*read_relay_candidate(to_json(c)), c);
}

TEST(PeerRecordsText, Traffic) {
    PeerTraffic t{1, 2, 3, 4, 999, 6, 7, 8, 9, 10};
    EXPECT_EQ(
        t.text(),
        "rx data 1 ka 2 hs-init 3 hs-resp 4 cookie 6 off-path 7 relay 8; tx data 9 hs-init 10");
    EXPECT_EQ(t.text().find("999"), std::string::npos);
}
