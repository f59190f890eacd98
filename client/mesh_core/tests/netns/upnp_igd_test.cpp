// UPnP IGD port mapping against a small fake router: an SSDP responder and an HTTP
// server with scripted answers on the gateway address of a namespace this test
// creates, and a second LAN host that answers searches too but is not the gateway.
//
//   this process 10.88.0.2 (bridge) ── G 10.88.0.1 (default gateway, fake IGD)
//                                    └─ X 10.88.0.3 (another LAN responder)
//
// Each case runs in a child with a fresh network namespace, so the process-wide
// gateway cache and failure note start empty.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>
#include <utility>

#include "netns.h"
#include "testutil.h"
#include "upnp/upnp.h"
#include "vq/common/sockaddr.h"

using namespace std::chrono_literals;
using vq::net::SockAddr;

namespace vq::upnp {
namespace {

constexpr uint32_t kGateway = 0x0A580001;  // 10.88.0.1
constexpr const char* kOwn = "10.88.0.2";
constexpr const char* kIpConn = "urn:schemas-upnp-org:service:WANIPConnection:1";

int sh(const std::string& cmd) {
    int rc = std::system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// A socket of the named namespace: made on a thread that enters it, it stays there.
int socket_in_netns(const std::string& ns, int type) {
    int out = -1;
    std::thread([&] {
        int nsfd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (nsfd < 0) return;
        if (::setns(nsfd, CLONE_NEWNET) == 0) out = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
        ::close(nsfd);
    }).join();
    return out;
}

bool bind_to(int fd, const std::string& text) {
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    auto a = *SockAddr::parse(text);
    return ::bind(fd, a.sa(), a.len()) == 0;
}

std::string description_with(const std::string& control_url) {
    return "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device>"
           "<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>"
           "<deviceList><device><deviceList><device><serviceList>"
           "<service><serviceType>urn:schemas-upnp-org:service:WANPPPConnection:1</serviceType>"
           "<controlURL>/ctl/PPPConn</controlURL></service>"
           "<service><serviceType>" +
           std::string(kIpConn) +
           "</serviceType><serviceId>urn:upnp-org:serviceId:WANIPConn1"
           "</serviceId><controlURL>" +
           control_url +
           "</controlURL><eventSubURL>/evt/IPConn</eventSubURL><SCPDURL>/WANIPCn.xml</SCPDURL>"
           "</service></serviceList></device></deviceList></device></deviceList></device></root>";
}

// The fake router of one namespace: SSDP on 1900 and HTTP on the ports it is told.
class FakeIgd {
  public:
    struct Entry {
        std::string client;
        uint16_t internal_port = 0;
        std::string enabled = "1";
        std::string description = "VQ Dax";
        uint32_t lease = 3600;
    };

    // `search_bind`: where its search service listens.
    FakeIgd(std::string ns, std::string addr, const std::string& search_bind = "0.0.0.0:1900")
        : ns_(std::move(ns)), addr_(std::move(addr)) {
        ssdp_ = socket_in_netns(ns_, SOCK_DGRAM);
        EXPECT_TRUE(bind_to(ssdp_, search_bind));
        ip_mreq m{};
        ::inet_pton(AF_INET, "239.255.255.250", &m.imr_multiaddr);
        ::inet_pton(AF_INET, addr_.c_str(), &m.imr_interface);
        EXPECT_EQ(::setsockopt(ssdp_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m), 0);
        threads_.emplace_back([this] { ssdp_loop(); });
    }
    ~FakeIgd() {
        stop_ = true;
        for (auto& t : threads_) t.join();
        if (!ssdp_closed_) ::close(ssdp_);
        for (int fd : listeners_)
            if (fd >= 0) ::close(fd);
    }

    // Starts an HTTP listener; port 0 picks one. Returns the port.
    uint16_t listen(uint16_t port = 0) {
        int fd = socket_in_netns(ns_, SOCK_STREAM);
        EXPECT_TRUE(bind_to(fd, addr_ + ":" + std::to_string(port)));
        EXPECT_EQ(::listen(fd, 16), 0);
        uint16_t got = vq::net::local_address(fd)->port();
        std::lock_guard g(mu_);
        listeners_.push_back(fd);
        size_t slot = listeners_.size() - 1;
        threads_.emplace_back([this, slot] { http_loop(slot); });
        return got;
    }
    // Closes every HTTP listener: connections are refused from now on.
    void close_http() {
        std::lock_guard g(mu_);
        for (int& fd : listeners_) {
            ::shutdown(fd, SHUT_RDWR);
            ::close(fd);
            fd = -1;
        }
    }

    // Closes the search port, as a router whose UPnP service stopped: searches sent
    // to this address are refused from now on.
    void close_ssdp() {
        ssdp_off_ = true;
        test::wait_until([&] { return ssdp_closed_.load(); });
    }

    // What the router says: search answers (each one datagram) and its description.
    void answer_searches(std::vector<std::string> answers) {
        std::lock_guard g(mu_);
        answers_ = std::move(answers);
    }
    std::string location_answer(uint16_t port, const std::string& header = "LOCATION: ") {
        return "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: " +
               std::string(kSearchTarget) + "\r\nUSN: uuid:fake::" + std::string(kSearchTarget) +
               "\r\n" + header + "http://" + addr_ + ":" + std::to_string(port) +
               "/rootDesc.xml\r\n\r\n";
    }
    void set_description(std::string xml) {
        std::lock_guard g(mu_);
        description_ = std::move(xml);
    }
    void set_entry(uint16_t external, const std::string& proto, Entry e) {
        std::lock_guard g(mu_);
        entries_[{external, proto}] = std::move(e);
    }
    std::optional<Entry> entry(uint16_t external, const std::string& proto) {
        std::lock_guard g(mu_);
        auto it = entries_.find({external, proto});
        if (it == entries_.end()) return std::nullopt;
        return it->second;
    }
    // Faults of AddPortMapping: every one, or those with a lease other than 0.
    void refuse_adds(bool all, bool nonzero_lease) {
        std::lock_guard g(mu_);
        refuse_all_ = all;
        refuse_nonzero_ = nonzero_lease;
    }

    // "GET /rootDesc.xml", "GetSpecificPortMappingEntry", "AddPortMapping 3600", ...
    std::vector<std::string> take_requests() {
        std::lock_guard g(mu_);
        return std::exchange(requests_, {});
    }
    size_t searches() {
        std::lock_guard g(mu_);
        return searches_;
    }
    std::string first_post_head() {
        std::lock_guard g(mu_);
        return first_post_head_;
    }

  private:
    void ssdp_loop() {
        char buf[2048];
        while (!stop_) {
            if (ssdp_off_) {
                ::close(ssdp_);
                ssdp_closed_ = true;
                return;
            }
            pollfd p{ssdp_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            SockAddr from;
            socklen_t len = SockAddr::capacity();
            ssize_t n = ::recvfrom(ssdp_, buf, sizeof buf, 0, from.sa(), &len);
            if (n <= 0 || std::string_view(buf, n).find("M-SEARCH") != 0) continue;
            std::vector<std::string> answers;
            {
                std::lock_guard g(mu_);
                ++searches_;
                answers = answers_;
            }
            for (const auto& a : answers) ::sendto(ssdp_, a.data(), a.size(), 0, from.sa(), len);
        }
    }

    void http_loop(size_t slot) {
        while (!stop_) {
            int fd;
            {
                std::lock_guard g(mu_);
                fd = listeners_[slot];
            }
            if (fd < 0) return;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            serve(c);
            ::close(c);
        }
    }

    void serve(int c) {
        std::string in;
        char buf[4096];
        size_t head_end;
        while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) return;
            in.append(buf, n);
        }
        std::string head = in.substr(0, head_end);
        size_t length = 0;
        std::string action;
        for (size_t at = 0; at < head.size();) {
            size_t eol = head.find("\r\n", at);
            std::string line = head.substr(at, eol - at);
            at = eol == std::string::npos ? head.size() : eol + 2;
            std::string lower = line;
            for (char& ch : lower) ch = static_cast<char>(std::tolower(ch));
            if (lower.starts_with("content-length:")) length = std::stoul(line.substr(15));
            if (lower.starts_with("soapaction:")) {
                size_t hash = line.find('#');
                action = line.substr(hash + 1, line.rfind('"') - hash - 1);
            }
        }
        std::string body = in.substr(head_end + 4);
        while (body.size() < length) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) return;
            body.append(buf, n);
        }
        auto [status, reply] = answer(head, action, body);
        std::string out = "HTTP/1.1 " + std::to_string(status) +
                          (status == 200 ? " OK" : " Internal Server Error") +
                          "\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nContent-Length: " +
                          std::to_string(reply.size()) + "\r\nConnection: close\r\n\r\n" + reply;
        ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
    }

    static std::string fault(int code) {
        return "<s:Envelope><s:Body><s:Fault><faultcode>s:Client</faultcode><detail><UPnPError>"
               "<errorCode>" +
               std::to_string(code) +
               "</errorCode></UPnPError></detail></s:Fault></s:Body>"
               "</s:Envelope>";
    }

    std::pair<int, std::string> answer(const std::string& head, const std::string& action,
                                       const std::string& body) {
        std::lock_guard g(mu_);
        if (head.starts_with("GET ")) {
            requests_.push_back(head.substr(0, head.find(" HTTP/")));
            return {200, description_};
        }
        if (first_post_head_.empty()) first_post_head_ = head;
        uint16_t ext =
            static_cast<uint16_t>(std::stoul(tag_value(body, "NewExternalPort").value_or("0")));
        std::string proto = tag_value(body, "NewProtocol").value_or("");
        auto key = std::make_pair(ext, proto);
        if (action == "GetSpecificPortMappingEntry") {
            requests_.push_back(action);
            auto it = entries_.find(key);
            if (it == entries_.end()) return {500, fault(714)};
            const Entry& e = it->second;
            return {200,
                    "<u:GetSpecificPortMappingEntryResponse><NewInternalPort>" +
                        std::to_string(e.internal_port) + "</NewInternalPort><NewInternalClient>" +
                        e.client + "</NewInternalClient><NewEnabled>" + e.enabled +
                        "</NewEnabled><NewPortMappingDescription>" + e.description +
                        "</NewPortMappingDescription><NewLeaseDuration>" + std::to_string(e.lease) +
                        "</NewLeaseDuration></u:GetSpecificPortMappingEntryResponse>"};
        }
        if (action == "DeletePortMapping") {
            requests_.push_back(action);
            return entries_.erase(key) ? std::make_pair(200, std::string())
                                       : std::make_pair(500, fault(714));
        }
        if (action == "AddPortMapping") {
            uint32_t lease = static_cast<uint32_t>(
                std::stoul(tag_value(body, "NewLeaseDuration").value_or("0")));
            requests_.push_back(action + " " + std::to_string(lease));
            if (refuse_all_) return {500, fault(718)};
            if (refuse_nonzero_ && lease != 0) return {500, fault(725)};
            Entry e;
            e.client = tag_value(body, "NewInternalClient").value_or("");
            e.internal_port =
                static_cast<uint16_t>(std::stoul(tag_value(body, "NewInternalPort").value_or("0")));
            e.description = tag_value(body, "NewPortMappingDescription").value_or("");
            e.lease = lease;
            auto it = entries_.find(key);
            if (it != entries_.end() && it->second.client != e.client) return {500, fault(718)};
            entries_[key] = e;
            return {200, "<u:AddPortMappingResponse/>"};
        }
        requests_.push_back("unknown " + action);
        return {401, fault(401)};
    }

    std::string ns_, addr_;
    int ssdp_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<bool> ssdp_off_{false};
    std::atomic<bool> ssdp_closed_{false};
    std::vector<std::thread> threads_;
    std::mutex mu_;
    std::vector<int> listeners_;
    std::vector<std::string> answers_;
    std::string description_;
    std::map<std::pair<uint16_t, std::string>, Entry> entries_;
    bool refuse_all_ = false;
    bool refuse_nonzero_ = false;
    std::vector<std::string> requests_;
    size_t searches_ = 0;
    std::string first_post_head_;
};

// The LAN: a bridge in this namespace with the gateway G and another host X on it.
struct Lan {
    std::string g = vq::test::netns_name("igd-g");
    std::string x = vq::test::netns_name("igd-x");
    bool ready = false;
    std::unique_ptr<FakeIgd> gw, other;

    Lan() {
        std::string script =
            "set -e\n"
            "ip link add vqbr0 type bridge mcast_snooping 0\n"
            "ip addr add 10.88.0.2/24 dev vqbr0\n"
            "ip link set vqbr0 up\n";
        for (auto [ns, veth, addr] :
             {std::tuple{g, "vqvg", "10.88.0.1"}, std::tuple{x, "vqvx", "10.88.0.3"}}) {
            script += "ip netns add " + ns + "\n";
            script +=
                std::string("ip link add ") + veth + " type veth peer name eth0 netns " + ns + "\n";
            script += std::string("ip link set ") + veth + " master vqbr0 up\n";
            script += "ip -n " + ns + " addr add " + addr + "/24 dev eth0\n";
            script += "ip -n " + ns + " link set eth0 up\n";
            script += "ip -n " + ns + " link set lo up\n";
        }
        script += "ip route add default via 10.88.0.1\n";
        test::TempDir tmp;
        std::ofstream(tmp / "lan.sh") << script;
        if (sh("bash " + (tmp / "lan.sh").string()) != 0) return;
        gw = std::make_unique<FakeIgd>(g, "10.88.0.1");
        other = std::make_unique<FakeIgd>(x, "10.88.0.3");
        ready = true;
    }
    ~Lan() {
        gw.reset();
        other.reset();
        sh("ip netns del " + g + " 2>/dev/null");
        sh("ip netns del " + x + " 2>/dev/null");
    }

    // A working router at G on a fresh port; the other host answers searches with a
    // description of its own. Returns G's control URL.
    std::string serve_router() {
        uint16_t port = gw->listen();
        gw->set_description(description_with("/ctl/IPConn"));
        gw->answer_searches({"HTTP/1.1 200 OK\r\nST: " + std::string(kSearchTarget) + "\r\n\r\n",
                             gw->location_answer(port, "Location :")});
        uint16_t xport = other->listen();
        other->set_description(description_with("/ctl/IPConn"));
        other->answer_searches({other->location_answer(xport)});
        return "http://10.88.0.1:" + std::to_string(port) + "/ctl/IPConn";
    }
};

// Runs `body` with a fresh LAN in a child of its own.
void in_lan(const std::function<void(Lan&)>& body) {
    int rc = test::run_in_fresh_netns([&] {
        Lan lan;
        ASSERT_TRUE(lan.ready) << "namespace setup failed";
        body(lan);
    });
    EXPECT_EQ(rc, 0);
}

using Requests = std::vector<std::string>;

TEST(UpnpIgd, FreshMappingFromTheGatewayOnly) {
    in_lan([](Lan& lan) {
        lan.serve_router();
        auto got = request_mapping(kGateway, 51820, 51820, "UDP");
        ASSERT_EQ(got, 51820) << take_last_failure();
        EXPECT_EQ(
            lan.gw->take_requests(),
            (Requests{"GET /rootDesc.xml", "GetSpecificPortMappingEntry", "AddPortMapping 3600"}));
        auto e = lan.gw->entry(51820, "UDP");
        ASSERT_TRUE(e);
        EXPECT_EQ(e->client, kOwn);
        EXPECT_EQ(e->internal_port, 51820);
        EXPECT_EQ(e->description, "VQ Dax");
        // The request as it went on the wire.
        std::string head = lan.gw->first_post_head();
        EXPECT_NE(head.find("\r\nSOAPAction: \"" + std::string(kIpConn) +
                            "#GetSpecificPortMappingEntry\""),
                  std::string::npos)
            << head;
        EXPECT_NE(head.find("\r\nContent-Type: text/xml; charset=\"utf-8\""), std::string::npos);
        EXPECT_EQ(head.find("Expect:"), std::string::npos);
        // The other host answered the search but was never asked anything (its answer
        // may come after the gateway's was taken).
        EXPECT_TRUE(test::wait_until([&] { return lan.other->searches() >= 1; }));
        EXPECT_TRUE(lan.other->take_requests().empty());

        // A renewal goes straight to the cached gateway: one query, nothing else.
        size_t searches = lan.gw->searches();
        EXPECT_EQ(request_mapping(kGateway, 51820, 51820, "UDP"), 51820);
        EXPECT_EQ(lan.gw->take_requests(), (Requests{"GetSpecificPortMappingEntry"}));
        EXPECT_EQ(lan.gw->searches(), searches);
        EXPECT_EQ(take_last_failure(), "no attempt recorded");
    });
}

TEST(UpnpIgd, OwnEntryIsKeptOrRenewed) {
    in_lan([](Lan& lan) {
        lan.serve_router();
        ASSERT_EQ(request_mapping(kGateway, 51820, 51820, "UDP"), 51820);
        lan.gw->take_requests();
        using Entry = FakeIgd::Entry;
        const Requests kept = {"GetSpecificPortMappingEntry"};
        const Requests renewed = {"GetSpecificPortMappingEntry", "DeletePortMapping",
                                  "AddPortMapping 3600"};
        const Requests added = {"GetSpecificPortMappingEntry", "AddPortMapping 3600"};
        struct Case {
            const char* name;
            Entry entry;
            Requests want;
        } cases[] = {
            {"601 s left", {kOwn, 51820, "1", "VQ Dax", 601}, kept},
            {"no expiry", {kOwn, 51820, "1", "VQ Dax", 0}, kept},
            {"enabled written false", {kOwn, 51820, "false", "VQ Dax", 3000}, kept},
            {"600 s left", {kOwn, 51820, "1", "VQ Dax", 600}, renewed},
            {"disabled", {kOwn, 51820, "0", "VQ Dax", 3000}, renewed},
            {"another internal port", {kOwn, 51821, "1", "VQ Dax", 3000}, renewed},
            {"another description is not ours", {kOwn, 51820, "1", "other", 3000}, added},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            lan.gw->set_entry(51820, "UDP", c.entry);
            EXPECT_EQ(request_mapping(kGateway, 51820, 51820, "UDP"), 51820);
            EXPECT_EQ(lan.gw->take_requests(), c.want);
            auto e = lan.gw->entry(51820, "UDP");
            ASSERT_TRUE(e);
            EXPECT_EQ(e->internal_port, c.want == kept ? c.entry.internal_port : 51820);
        }
    });
}

TEST(UpnpIgd, RouterThatTakesOnlyPermanentLeases) {
    in_lan([](Lan& lan) {
        lan.serve_router();
        lan.gw->refuse_adds(false, true);
        EXPECT_EQ(request_mapping(kGateway, 40443, 443, "TCP"), 443) << take_last_failure();
        EXPECT_EQ(lan.gw->take_requests(),
                  (Requests{"GET /rootDesc.xml", "GetSpecificPortMappingEntry",
                            "AddPortMapping 3600", "AddPortMapping 0"}));
        EXPECT_EQ(lan.gw->entry(443, "TCP")->lease, 0u);
    });
}

TEST(UpnpIgd, PortHeldByAnotherDevice) {
    in_lan([](Lan& lan) {
        std::string ctl = lan.serve_router();
        lan.gw->set_entry(51820, "UDP", {"10.88.0.9", 51000, "1", "somebody", 0});
        lan.gw->refuse_adds(true, false);
        EXPECT_EQ(request_mapping(kGateway, 51820, 51820, "UDP"), std::nullopt);
        EXPECT_EQ(take_last_failure(),
                  "fresh map (" + ctl +
                      "): lease=3600: http 500 (upnp errorCode 718) / lease=0: http 500 (upnp "
                      "errorCode 718) — external UDP:51820 is held by 10.88.0.9:51000 (we are "
                      "10.88.0.2)");
        EXPECT_EQ(take_last_failure(), "no attempt recorded");
        // A router that refused is still the one to ask next time.
        lan.gw->take_requests();
        EXPECT_EQ(request_mapping(kGateway, 51820, 51820, "UDP"), std::nullopt);
        EXPECT_TRUE(take_last_failure().starts_with("cached renew (" + ctl + "): lease=3600: "));
        EXPECT_EQ(lan.gw->take_requests(), (Requests{"GetSpecificPortMappingEntry",
                                                     "AddPortMapping 3600", "AddPortMapping 0"}));
    });
}

TEST(UpnpIgd, CachedGatewayGoneThenFoundAgain) {
    in_lan([](Lan& lan) {
        std::string ctl = lan.serve_router();
        ASSERT_EQ(request_mapping(kGateway, 51820, 51820, "UDP"), 51820);
        // The router's web server goes and it stops answering searches.
        lan.gw->close_http();
        lan.gw->answer_searches({});
        lan.gw->take_requests();
        EXPECT_EQ(request_mapping(kGateway, 51820, 51820, "UDP"), std::nullopt);
        std::string note = take_last_failure();
        EXPECT_TRUE(note.starts_with("cached renew (" + ctl + ") unreachable: ")) << note;
        EXPECT_TRUE(note.ends_with("; rediscovery: no IGD answered SSDP")) << note;

        // Back on another port: discovery finds it and the cache follows.
        uint16_t port = lan.gw->listen();
        lan.gw->answer_searches({lan.gw->location_answer(port)});
        EXPECT_EQ(request_mapping(kGateway, 51820, 51820, "UDP"), 51820) << take_last_failure();
        EXPECT_EQ(lan.gw->take_requests(),
                  (Requests{"GET /rootDesc.xml", "GetSpecificPortMappingEntry"}));
        EXPECT_EQ(take_last_failure(), "no attempt recorded");
    });
}

TEST(UpnpIgd, StoppedRouterIsGivenUpWithoutALanWideSearch) {
    in_lan([](Lan& lan) {
        std::string ctl = lan.serve_router();
        ASSERT_EQ(request_mapping(kGateway, 51820, 51820, "UDP"), 51820);
        // The router's UPnP service stops: its ports are closed.
        lan.gw->close_http();
        lan.gw->close_ssdp();
        size_t searches = lan.other->searches();
        EXPECT_EQ(request_mapping(kGateway, 51820, 51820, "UDP"), std::nullopt);
        std::string note = take_last_failure();
        EXPECT_TRUE(note.starts_with("cached renew (" + ctl + ") unreachable: ")) << note;
        EXPECT_TRUE(note.ends_with("; rediscovery: no IGD answered SSDP")) << note;
        // One search went to the group with the one to the gateway; the refusal made a
        // second, LAN-wide one pointless (only the gateway would be believed). Without
        // the refusal, that one would have gone out before the call returned.
        EXPECT_TRUE(test::wait_until([&] { return lan.other->searches() > searches; }));
        EXPECT_EQ(lan.other->searches(), searches + 1);
    });
}

// A router whose search service listens on the group address alone refuses the search
// sent to it and answers the one sent to the group, in the same wait.
TEST(UpnpIgd, RouterListeningOnTheGroupOnlyIsFoundDespiteItsRefusal) {
    in_lan([](Lan& lan) {
        lan.gw.reset();
        lan.gw = std::make_unique<FakeIgd>(lan.g, "10.88.0.1", "239.255.255.250:1900");
        size_t searches = lan.other->searches();
        lan.serve_router();
        EXPECT_EQ(request_mapping(kGateway, 51820, 51820, "UDP"), 51820) << take_last_failure();
        EXPECT_EQ(
            lan.gw->take_requests(),
            (Requests{"GET /rootDesc.xml", "GetSpecificPortMappingEntry", "AddPortMapping 3600"}));
        EXPECT_EQ(lan.gw->searches(), 1u);  // the group's; the one to 10.88.0.1 was refused
        // No LAN-wide search followed the refusal.
        EXPECT_TRUE(test::wait_until([&] { return lan.other->searches() > searches; }));
        EXPECT_EQ(lan.other->searches(), searches + 1);
        EXPECT_EQ(take_last_failure(), "no attempt recorded");
    });
}

TEST(UpnpIgd, ControlUrlWithoutPortUsesPort80) {
    in_lan([](Lan& lan) {
        uint16_t port = lan.gw->listen();
        lan.gw->listen(80);
        lan.gw->set_description(description_with("http://10.88.0.1/ctl/IPConn"));
        lan.gw->answer_searches({lan.gw->location_answer(port)});
        EXPECT_EQ(request_mapping(kGateway, 51820, 51820, "UDP"), 51820) << take_last_failure();
        EXPECT_TRUE(lan.gw->entry(51820, "UDP"));
    });
}

TEST(UpnpIgd, ControlUrlOnAnotherHostIsNotFollowed) {
    in_lan([](Lan& lan) {
        uint16_t port = lan.gw->listen();
        uint16_t xport = lan.other->listen();
        lan.other->set_description(description_with("/ctl/IPConn"));
        lan.gw->set_description(
            description_with("http://10.88.0.3:" + std::to_string(xport) + "/ctl/IPConn"));
        lan.gw->answer_searches({lan.gw->location_answer(port)});
        EXPECT_EQ(request_mapping(kGateway, 51820, 51820, "UDP"), std::nullopt);
        EXPECT_EQ(take_last_failure(), "rediscovery: no IGD answered SSDP");
        EXPECT_TRUE(lan.other->take_requests().empty());
    });
}

}  // namespace
}  // namespace vq::upnp
