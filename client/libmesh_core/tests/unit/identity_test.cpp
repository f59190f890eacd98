#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <thread>

#include "identity.h"
#include "registration.h"
#include "testutil.h"
#include "vq/common/files.h"
#include "vq/common/hex.h"

using namespace vq::core;
namespace fs = std::filesystem;

namespace {

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

bool verifies(const std::string& pk_hex, const std::string& sig_hex, const std::string& text) {
    auto pk = vq::from_hex(pk_hex);
    auto sig = vq::from_hex(sig_hex);
    return pk && sig && pk->size() == 32 && sig->size() == 64 &&
           crypto_sign_verify_detached(sig->data(),
                                       reinterpret_cast<const unsigned char*>(text.data()),
                                       text.size(), pk->data()) == 0;
}

}  // namespace

TEST(Identity, CreatedOnceWith0600AndWrongSizesLeftAlone) {
    vq::test::TempDir tmp;
    const fs::path key = tmp / "sub" / "vq_identity_key.bin";
    auto a = Identity::load_or_create(key);
    ASSERT_TRUE(a) << a.error().text;
    EXPECT_EQ(fs::file_size(key), 32u);
    EXPECT_EQ(mode_of(key), 0600u);
    auto b = Identity::load_or_create(key);
    ASSERT_TRUE(b);
    EXPECT_EQ(a->public_key_hex(), b->public_key_hex());

    // Racing creators all end with the one key that was written.
    const fs::path raced = tmp / "raced.bin";
    std::vector<std::string> keys(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < keys.size(); ++i)
        threads.emplace_back([&, i] {
            if (auto id = Identity::load_or_create(raced)) keys[i] = id->public_key_hex();
        });
    for (auto& t : threads) t.join();
    for (const auto& k : keys) EXPECT_EQ(k, keys[0]);

    for (size_t size : {0u, 31u, 33u}) {
        const fs::path odd = tmp / ("odd" + std::to_string(size));
        ASSERT_TRUE(vq::write_file_atomic(odd, std::string(size, 'x'), 0600));
        auto r = Identity::load_or_create(odd);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().text.find("expected 32"), std::string::npos) << r.error().text;
        EXPECT_EQ(*vq::read_file(odd), std::string(size, 'x'));
    }
}

TEST(Identity, RelayServingCounterRisesAndSignatureVerifies) {
    vq::test::TempDir tmp;
    const fs::path key = tmp / "id.bin";
    EXPECT_FALSE(sign_relay_serving(key, 1, 2, "ab", 443));  // no key: no new identity
    ASSERT_TRUE(Identity::load_or_create(key));
    auto p1 = sign_relay_serving(key, 5, 300, "fp01", 443);
    auto p2 = sign_relay_serving(key, 5, 300, "fp01", 443);
    ASSERT_TRUE(p1 && p2);
    EXPECT_EQ(p1->counter, 1u);
    EXPECT_EQ(p2->counter, 2u);
    EXPECT_EQ(mode_of(relay_counter_path(key)), 0600u);
    EXPECT_EQ(relay_serving_text(5, 300, "fp01", 443, 2), "relay-serving|5|300|fp01|443|2");
    EXPECT_TRUE(verifies(p2->identity_public_key, p2->signature,
                         relay_serving_text(5, 300, "fp01", 443, 2)));
    EXPECT_FALSE(verifies(p2->identity_public_key, p2->signature,
                          relay_serving_text(5, 300, "fp01", 443, 1)));
    // A damaged counter is an error, not a reset to 1.
    ASSERT_TRUE(vq::write_file_atomic(relay_counter_path(key), "x", 0600));
    EXPECT_FALSE(sign_relay_serving(key, 5, 300, "fp01", 443));
}

TEST(Registration, BodyDropsLocalKeysAndKeepsOrder) {
    auto req = nlohmann::ordered_json::parse(
        R"({"identity_key_path":"/k","endpoint":"https://x","account_id":3,"owner_ref":4,)"
        R"("candidates":[],"reachability_grade":0,"relay_role":1,"wg_public_key_hex":"ab",)"
        R"("update_virtual_id":300})");
    EXPECT_EQ(registration_body(req, "00ff", 1700000000),
              R"({"account_id":3,"owner_ref":4,"candidates":[],"reachability_grade":0,)"
              R"("relay_role":1,"wg_public_key_hex":"ab","update_virtual_id":300,)"
              R"("identity_public_key":"00ff","signed_at":1700000000})");
}

TEST(Registration, BadInputAndUnreachableServerAreRefusals) {
    vq::test::TempDir tmp;
    const std::string key = (tmp / "k.bin").string();
    struct Case {
        std::string request;
        std::string error_part;
    } cases[] = {
        {R"({"endpoint":"https://127.0.0.1:1"})", "identity_key_path"},
        {R"({"identity_key_path":")" + key + R"("})", "endpoint"},
        {R"({"identity_key_path":")" + key + R"(","endpoint":"http://127.0.0.1:1"})", "https"},
        {R"({"identity_key_path":")" + key + R"(","endpoint":"https://127.0.0.1:1"})",
         "registration request failed"},
    };
    for (const auto& c : cases) {
        auto a = register_device(nlohmann::ordered_json::parse(c.request), {});
        EXPECT_EQ(a["ok"], false) << c.request;
        EXPECT_NE(a["error"].get<std::string>().find(c.error_part), std::string::npos) << a.dump();
    }
}
