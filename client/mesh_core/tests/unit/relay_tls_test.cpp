// The TCP 443 relay's certificate and pin check, the HTTP head handling of both ends,
// and the relay client thread's back-off and failure log.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "testutil.h"
#include "wireguard/relay/http_upgrade.h"
#include "wireguard/relay/relay_tcp443.h"
#include "wireguard/relay/relay_tls.h"

namespace vq::wg {
namespace {

using namespace std::chrono_literals;

std::vector<uint8_t> bytes(std::string_view s) {
    return std::vector<uint8_t>(s.begin(), s.end());
}

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

X509Ptr parse(const std::vector<uint8_t>& der) {
    const unsigned char* p = der.data();
    return X509Ptr(d2i_X509(nullptr, &p, long(der.size())));
}

// A certificate signed with a fresh key, for `name`, valid in [from, to] (seconds from now).
std::vector<uint8_t> other_cert(const char* name, long from, long to) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509Ptr x(X509_new());
    X509_set_version(x.get(), X509_VERSION_3);
    X509_gmtime_adj(X509_getm_notBefore(x.get()), from);
    X509_gmtime_adj(X509_getm_notAfter(x.get()), to);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x.get()), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
    X509_set_issuer_name(x.get(), X509_get_subject_name(x.get()));
    X509_set_pubkey(x.get(), key);
    X509_sign(x.get(), key, EVP_sha256());
    EVP_PKEY_free(key);
    unsigned char* der = nullptr;
    int n = i2d_X509(x.get(), &der);
    std::vector<uint8_t> out(der, der + n);
    OPENSSL_free(der);
    return out;
}

TEST(RelayCert, PinTextIsSixtyFourLowerHexDigitsWithLeadingZeros) {
    Key32 pin{};
    pin[0] = 0x00;
    pin[1] = 0x0f;
    pin[2] = 0xa0;
    pin[31] = 0xff;
    std::string hex = pin_to_hex(pin);
    EXPECT_EQ(hex.size(), 64u);
    EXPECT_EQ(hex.substr(0, 6), "000fa0");
    EXPECT_EQ(hex.substr(62), "ff");
    // FIPS 180-4 example "abc".
    EXPECT_EQ(pin_to_hex(sha256(bytes("abc"))),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(RelayCert, FreshKeySelfSignedForLocalhostFrom1975To4096) {
    auto a = generate_relay_cert();
    auto b = generate_relay_cert();
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->cert_der, b->cert_der);
    EXPECT_NE(a->key_der, b->key_der);
    EXPECT_NE(a->pin, b->pin);
    EXPECT_EQ(a->pin, sha256(a->cert_der));

    X509Ptr x = parse(a->cert_der);
    ASSERT_TRUE(x);
    EVP_PKEY* pub = X509_get0_pubkey(x.get());
    char group[64] = {};
    size_t glen = 0;
    ASSERT_EQ(EVP_PKEY_get_group_name(pub, group, sizeof group, &glen), 1);
    EXPECT_STREQ(group, "prime256v1");
    EXPECT_EQ(X509_get_signature_nid(x.get()), NID_ecdsa_with_SHA256);
    EXPECT_EQ(X509_verify(x.get(), pub), 1);  // signed with its own key
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(x.get()), X509_get_issuer_name(x.get())), 0);

    auto* sans = static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(x.get(), NID_subject_alt_name, nullptr, nullptr));
    ASSERT_TRUE(sans);
    ASSERT_EQ(sk_GENERAL_NAME_num(sans), 1);
    GENERAL_NAME* gn = sk_GENERAL_NAME_value(sans, 0);
    ASSERT_EQ(gn->type, GEN_DNS);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(gn->d.dNSName))),
              "localhost");
    GENERAL_NAMES_free(sans);

    struct tm from {
    }, to{};
    ASSERT_EQ(ASN1_TIME_to_tm(X509_get0_notBefore(x.get()), &from), 1);
    ASSERT_EQ(ASN1_TIME_to_tm(X509_get0_notAfter(x.get()), &to), 1);
    EXPECT_EQ(from.tm_year + 1900, 1975);
    EXPECT_EQ(from.tm_mon, 0);
    EXPECT_EQ(from.tm_mday, 1);
    EXPECT_EQ(from.tm_hour + from.tm_min + from.tm_sec, 0);
    EXPECT_EQ(to.tm_year + 1900, 4096);
    EXPECT_EQ(to.tm_mon, 0);
    EXPECT_EQ(to.tm_mday, 1);

    // The key is PKCS#8 and belongs to the certificate.
    const unsigned char* kp = a->key_der.data();
    PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &kp, long(a->key_der.size()));
    ASSERT_TRUE(p8);
    EVP_PKEY* key = EVP_PKCS82PKEY(p8);
    PKCS8_PRIV_KEY_INFO_free(p8);
    ASSERT_TRUE(key);
    EXPECT_EQ(EVP_PKEY_eq(key, pub), 1);
    EVP_PKEY_free(key);

    a->wipe_key();
    EXPECT_TRUE(a->key_der.empty());
}

TEST(PinnedServerVerifier, ThePinIsTheOnlyCheck) {
    struct Case {
        const char* what;
        std::vector<uint8_t> der;
    };
    std::vector<Case> cases = {
        {"expired", other_cert("localhost", -20 * 86400, -10 * 86400)},
        {"not yet valid", other_cert("localhost", 10 * 86400, 20 * 86400)},
        {"another host", other_cert("example.org", 0, 86400)},
    };
    for (auto& c : cases) {
        auto v = PinnedServerVerifier::create(sha256(c.der));
        EXPECT_TRUE(v->verify_server_cert(c.der)) << c.what;
        for (size_t at : {size_t(0), c.der.size() / 2, c.der.size() - 1}) {
            auto changed = c.der;
            changed[at] ^= 0x01;
            auto r = v->verify_server_cert(changed);
            ASSERT_FALSE(r) << c.what << " byte " << at;
            EXPECT_EQ(r.error().text, "relay 443 cert fingerprint does not match the pinned value");
        }
    }
    auto v = PinnedServerVerifier::create(sha256(cases[0].der));
    EXPECT_NE(v->debug_text().find("PinnedServerVerifier"), std::string::npos);
    EXPECT_NE(v->debug_text().find("pin: " + pin_to_hex(v->pin())), std::string::npos);
    EXPECT_NE(v->debug_text().find("supported: "), std::string::npos);
}

TEST(HttpHead, UpgradeTokenTable) {
    struct Case {
        const char* what;
        std::string head;  // before the blank line
        std::string token;
    };
    const Case cases[] = {
        {"relay client",
         "GET /vq-relay HTTP/1.1\r\nHost: r\r\nConnection: Upgrade\r\nUpgrade: vq-relay",
         "vq-relay"},
        {"capitals, any method and path", "POST /x HTTP/1.0\r\nUPGRADE: x", "x"},
        {"mixed case", "GET / HTTP/1.1\r\nuPgRaDe:x", "x"},
        {"white space around the value", "GET / HTTP/1.1\r\nUpgrade: \t websocket \t", "websocket"},
        {"first of two", "GET / HTTP/1.1\r\nUpgrade: a\r\nUpgrade: b", "a"},
        {"bare LF lines", "GET / HTTP/1.1\nUpgrade: y\n", "y"},
        {"empty lines skipped", "GET / HTTP/1.1\r\n\r\nUpgrade: z", "z"},
        {"no upgrade header", "GET / HTTP/1.1\r\nHost: example.org", ""},
        {"space before the colon", "GET / HTTP/1.1\r\nUpgrade : x", ""},
        {"blank value", "GET / HTTP/1.1\r\nUpgrade:   \t", ""},
        {"longer name", "GET / HTTP/1.1\r\nUpgraded: x", ""},
        {"colon elsewhere first", "GET / HTTP/1.1\r\nX-Upgrade: x", ""},
        {"request line only", "GET / HTTP/1.1", ""},
        {"CR inside the token", "GET / HTTP/1.1\r\nUpgrade: a\rInjected: 1", ""},
        {"NUL inside the token", std::string("GET / HTTP/1.1\r\nUpgrade: a\0b", 28), ""},
        {"DEL inside the token",
         "GET / HTTP/1.1\r\nUpgrade: a\x7f"
         "b",
         ""},
        {"C1 inside the token",
         "GET / HTTP/1.1\r\nUpgrade: a\xc2\x9b"
         "b",
         ""},
        {"tab inside the token", "GET / HTTP/1.1\r\nUpgrade: a\tb", ""},
        {"invalid UTF-8 replaced", "GET / HTTP/1.1\r\nUpgrade: a\xff", "a\xef\xbf\xbd"},
        {"non-ASCII white space trimmed", "GET / HTTP/1.1\r\nUpgrade: \xe3\x80\x80q\xc2\xa0", "q"},
    };
    for (const auto& c : cases) EXPECT_EQ(http::upgrade_token(bytes(c.head)), c.token) << c.what;
}

TEST(HttpHead, AnswersByteForByte) {
    const std::string body =
        "<html>\r\n<head><title>404 Not Found</title></head>\r\n<body>\r\n"
        "<center><h1>404 Not Found</h1></center>\r\n<hr><center>nginx</center>\r\n"
        "</body>\r\n</html>\r\n";
    ASSERT_EQ(body.size(), 146u);
    EXPECT_EQ(http::not_found_response(),
              "HTTP/1.1 404 Not Found\r\nServer: nginx\r\nContent-Type: text/html\r\n"
              "Content-Length: 146\r\nConnection: close\r\n\r\n" +
                  body);
    EXPECT_EQ(http::switching_response("x"),
              "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: x\r\n\r\n");
    EXPECT_EQ(http::upgrade_request("/vq-relay", "relay.example"),
              "GET /vq-relay HTTP/1.1\r\nHost: relay.example\r\nConnection: Upgrade\r\n"
              "Upgrade: vq-relay\r\n\r\n");
}

TEST(HttpHead, CollectorLimit) {
    // The end found in the read that passes the limit still counts; without it that read
    // ends the wait.
    std::string big(http::kMaxHead, 'a');
    {
        http::HeadCollector c;
        EXPECT_EQ(c.feed(bytes(big)), http::HeadCollector::State::NeedMore);
        EXPECT_EQ(c.feed(bytes("b\r\n\r\nrest")), http::HeadCollector::State::Complete);
        EXPECT_EQ(c.head().size(), http::kMaxHead + 1);
        EXPECT_EQ(c.take_rest(), bytes("rest"));
    }
    {
        http::HeadCollector c;
        EXPECT_EQ(c.feed(bytes(big)), http::HeadCollector::State::NeedMore);
        EXPECT_EQ(c.feed(bytes("b\r\n")), http::HeadCollector::State::TooLarge);
    }
    {
        http::HeadCollector c;
        EXPECT_EQ(c.feed(bytes("\r\n\r")), http::HeadCollector::State::NeedMore);
        EXPECT_EQ(c.feed(bytes("\n")), http::HeadCollector::State::Complete);
        EXPECT_TRUE(c.head().empty());
    }
}

TEST(HttpHead, ReadUpgradeResponseTable) {
    struct Case {
        const char* what;
        std::vector<std::string> reads;  // "" is the peer's end
        bool ok;
        bool upgraded;
        std::string leftover_or_error;
    };
    const std::string frame("\x85\x00\x00\x00\x01Z", 6);
    const std::string big(http::kMaxHead, 'h');
    const std::vector<Case> cases = {
        {"101", {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: vq-relay\r\n\r\n"}, true, true, ""},
        {"404", {"HTTP/1.1 404 Not Found\r\nServer: nginx\r\n\r\n<html>"}, true, false, "<html>"},
        {"101 anywhere in the first line", {"XX101YY\r\n\r\n"}, true, true, ""},
        {"101 only in a later line", {"HTTP/1.1 200 OK\r\nX: 101\r\n\r\n"}, true, false, ""},
        {"frame bytes with the head", {"HTTP/1.1 101 S\r\n\r\n" + frame}, true, true, frame},
        {"split over reads", {"HTTP/1.1 1", "01 S\r\n", "\r", "\n" + frame}, true, true, frame},
        {"empty head", {"\r\n\r\n"}, true, false, ""},
        {"first line shorter than 3", {"10\r\n101\r\n\r\n"}, true, false, ""},
        {"closed", {"HTTP/1.1 101", ""}, false, false, "relay closed before Upgrade response"},
        {"too large", {big, "x"}, false, false, "Upgrade response header too large"},
        {"exactly the limit then the end", {big, "\r\n\r\n"}, true, false, ""},
    };
    for (const auto& c : cases) {
        std::deque<std::string> reads(c.reads.begin(), c.reads.end());
        auto r = http::read_upgrade_response([&]() -> Result<std::vector<uint8_t>> {
            if (reads.empty()) return fail(ErrorKind::TimedOut, "no more reads");
            std::string s = reads.front();
            reads.pop_front();
            return bytes(s);
        });
        ASSERT_EQ(r.has_value(), c.ok) << c.what;
        if (c.ok) {
            EXPECT_EQ(r->upgraded, c.upgraded) << c.what;
            EXPECT_EQ(r->leftover, bytes(c.leftover_or_error)) << c.what;
        } else {
            EXPECT_EQ(r.error().text, c.leftover_or_error) << c.what;
        }
    }
    // Each read's error is returned unchanged.
    auto r = http::read_upgrade_response(
        []() -> Result<std::vector<uint8_t>> { return fail(ErrorKind::TimedOut, "slow"); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::TimedOut);
}

TEST(Tcp443Client, PinMismatchWords) {
    EXPECT_TRUE(is_pin_mismatch("relay 443 cert fingerprint does not match the pinned value"));
    EXPECT_TRUE(is_pin_mismatch("bad CERTIFICATE"));
    EXPECT_FALSE(is_pin_mismatch("Connection refused"));
}

// A client thread run against an injected clock, sleeper and dialer.
class ClientLoop : public ::testing::Test {
  protected:
    void start(std::function<Result<Tcp443Established>()> dial,
               std::function<void(Tcp443Established&)> session = {}) {
        Tcp443Env env;
        env.clock = clock_;
        env.random = [] { return 1999u; };  // 999 ms of jitter
        env.sleep = [this](std::chrono::milliseconds d) {
            clock_->advance(d);
            std::lock_guard g(mu_);
            slept_ += d;
        };
        env.dial = [this, dial] {
            auto r = dial();
            {
                std::lock_guard g(mu_);
                waits_.push_back(slept_);
                slept_ = 0ms;
            }
            cv_.notify_all();
            return r;
        };
        if (session) env.run_session = std::move(session);
        env.on_exit = [this] {
            std::lock_guard g(mu_);
            exited_ = true;
            cv_.notify_all();
        };
        auto r = Tcp443Relay::connect(
            "relay.test", 443, "/vq-relay", Key32{}, bytes("REG"),
            [this](const std::string& line) {
                std::lock_guard g(mu_);
                lines_.push_back(line);
                cv_.notify_all();
            },
            [](std::span<const uint8_t>, const RelayReplyFn&) {}, std::move(env));
        ASSERT_TRUE(r);
        relay_ = *r;
    }
    bool wait_dials(size_t n) {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, 20s, [&] { return waits_.size() >= n; });
    }
    void stop_and_wait() {
        relay_.reset();
        std::unique_lock lk(mu_);
        ASSERT_TRUE(cv_.wait_for(lk, 20s, [&] { return exited_; }));
    }

    std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
    std::shared_ptr<Tcp443Relay> relay_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::chrono::milliseconds slept_{0};
    std::vector<std::chrono::milliseconds> waits_;
    std::vector<std::string> lines_;
    bool exited_ = false;
};

TEST_F(ClientLoop, BackoffDoublesToThirtyAndFailuresAreLoggedOncePerMinute) {
    start([] { return Result<Tcp443Established>(fail(ErrorKind::ConnectionRefused, "refused")); });
    ASSERT_TRUE(wait_dials(9));
    stop_and_wait();
    // Waits before dials 2..9: back-off seconds plus 999 ms of jitter.
    std::vector<std::chrono::milliseconds> want = {0ms,     1999ms,  2999ms,  4999ms, 8999ms,
                                                   16999ms, 30999ms, 30999ms, 30999ms};
    ASSERT_GE(waits_.size(), want.size());
    waits_.resize(want.size());
    EXPECT_EQ(waits_, want);
    // Failures at 0, 2, 5, 10, 19, 36 s are within a minute of the first; the seventh
    // (67 s) carries their count.
    ASSERT_GE(lines_.size(), 2u);
    EXPECT_EQ(lines_[0], "relay_tcp443: dial to relay.test:443 failed (refused)");
    EXPECT_EQ(lines_[1],
              "relay_tcp443: dial to relay.test:443 failed (refused) (5 more since last log)");
}

TEST_F(ClientLoop, PinMismatchHasItsOwnLine) {
    start([] {
        return Result<Tcp443Established>(fail(
            ErrorKind::InvalidData, "relay 443 cert fingerprint does not match the pinned value"));
    });
    {
        std::unique_lock lk(mu_);
        ASSERT_TRUE(cv_.wait_for(lk, 20s, [&] { return !lines_.empty(); }));
    }
    stop_and_wait();
    EXPECT_EQ(lines_[0],
              "relay_tcp443: PIN MISMATCH dialing relay.test:443 — the endpoint presented another "
              "certificate; not our relay device (relay 443 cert fingerprint does not match the "
              "pinned value)");
}

TEST_F(ClientLoop, LongSessionResetsBackoffShortOneKeepsIt) {
    // Dials: fail, fail, fail (back-off now 8), a 70 s session, then a 5 s session.
    std::atomic<int> n{0};
    start(
        [&]() -> Result<Tcp443Established> {
            int i = n++;
            if (i < 3 || i > 4) return fail(ErrorKind::ConnectionRefused, "refused");
            return Tcp443Established{};
        },
        [&](Tcp443Established&) { clock_->advance(n.load() == 4 ? 70s : 5s); });
    ASSERT_TRUE(wait_dials(7));
    stop_and_wait();
    // 1 s after the 70 s session; the 5 s one goes on doubling.
    std::vector<std::chrono::milliseconds> want = {0ms,    1999ms, 2999ms, 4999ms,
                                                   1999ms, 2999ms, 4999ms};
    waits_.resize(want.size());
    EXPECT_EQ(waits_, want);
    EXPECT_EQ(std::count(lines_.begin(), lines_.end(),
                         "relay_tcp443: session established with relay.test:443 (pin verified)"),
              2);
}

TEST(Tcp443ClientReal, DroppingTheHandleDuringAWaitEndsTheThreadQuickly) {
    // A closed port: the dial fails at once and the thread waits its back-off.
    uint16_t port = 0;
    {
        int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        ::close(s);
    }
    std::mutex mu;
    std::condition_variable cv;
    bool failed = false, exited = false;
    Tcp443Env env;
    env.on_exit = [&] {
        std::lock_guard g(mu);
        exited = true;
        cv.notify_all();
    };
    auto r = Tcp443Relay::connect(
        "127.0.0.1", port, "/vq-relay", Key32{}, bytes("REG"),
        [&](const std::string& line) {
            std::lock_guard g(mu);
            failed = line.find("failed") != std::string::npos;
            cv.notify_all();
        },
        [](std::span<const uint8_t>, const RelayReplyFn&) {}, env);
    ASSERT_TRUE(r);
    {
        std::unique_lock lk(mu);
        ASSERT_TRUE(cv.wait_for(lk, 20s, [&] { return failed; }));
    }
    EXPECT_FALSE((*r)->connected());
    auto t0 = std::chrono::steady_clock::now();
    r->reset();
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 20s, [&] { return exited; }));
    // About one 100 ms slice; generous for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

}  // namespace
}  // namespace vq::wg
