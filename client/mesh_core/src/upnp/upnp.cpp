#include "upnp/upnp.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/errqueue.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "ice/hard_nat_verdicts.h"
#include "upnp/http_client.h"
#include "vq/common/log_text.h"
#include "vq/common/sockaddr.h"

namespace vq::upnp {

namespace {

using vq::net::SockAddr;

// Process-wide: a stopped and restarted data plane still finds its router.
std::mutex g_cache_mu;
std::optional<Igd> g_igd_cache;  // IGD_CACHE
std::mutex g_failure_mu;
std::string g_last_failure;  // LAST_FAILURE

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

std::string dotted(uint32_t host_order) {
    in_addr a{htonl(host_order)};
    char buf[INET_ADDRSTRLEN] = {0};
    ::inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

// The local IPv4 address the system would send from towards `to`; nothing when a
// step fails or the address is not IPv4. Nothing is sent.
std::optional<uint32_t> local_ipv4_toward(const SockAddr& to) {
    Fd s{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    if (s.fd < 0) return std::nullopt;
    SockAddr any = SockAddr::v4(0u, 0);
    if (::bind(s.fd, any.sa(), any.len()) != 0) return std::nullopt;
    if (::connect(s.fd, to.sa(), to.len()) != 0) return std::nullopt;
    auto local = vq::net::local_address(s.fd);
    if (!local || !local->is_v4()) return std::nullopt;
    return local->v4_host();
}

std::optional<Igd> cached_igd() {
    std::lock_guard g(g_cache_mu);
    return g_igd_cache;
}

void set_cached_igd(std::optional<Igd> igd) {
    std::lock_guard g(g_cache_mu);
    g_igd_cache = std::move(igd);
}

// An http URL whose host is the responder's own address.
bool on_responder(std::string_view url, uint32_t source) {
    auto u = parse_http_url(url);
    return u && u->host == dotted(source);
}

// Whether the error queued on `fd` is a refusal of a datagram sent to `host` (host byte
// order) at the SSDP port. The queue is emptied of that one error.
bool refused_by(int fd, uint32_t host) {
    sockaddr_in to{};
    char control[512];
    char data[1];
    iovec iov{data, sizeof data};
    msghdr m{};
    m.msg_name = &to;
    m.msg_namelen = sizeof to;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    if (::recvmsg(fd, &m, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) return false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_RECVERR) continue;
        sock_extended_err e{};
        std::memcpy(&e, CMSG_DATA(c), sizeof e);
        return e.ee_errno == ECONNREFUSED && ntohl(to.sin_addr.s_addr) == host &&
               ntohs(to.sin_port) == kSsdpPort;
    }
    return false;
}

}  // namespace

bool responder_allowed(uint32_t source, std::optional<uint32_t> gateway,
                       const std::vector<Subnet>& subnets) {
    if (gateway) return source == *gateway;
    if (!vq::ice::is_private_v4(source)) return false;
    for (const auto& s : subnets)
        if (s.mask != 0 && (source & s.mask) == (s.addr & s.mask)) return true;
    return false;
}

std::vector<Subnet> host_subnets() {
    std::vector<Subnet> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || !i->ifa_netmask || i->ifa_addr->sa_family != AF_INET) continue;
        uint32_t addr = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
        uint32_t mask =
            ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr);
        if ((addr >> 24) == 127) continue;
        out.push_back({addr, mask});
    }
    ::freeifaddrs(list);
    return out;
}

void note_failure(std::string_view text) {
    std::string escaped = escape_log_text(text);
    std::lock_guard g(g_failure_mu);
    g_last_failure = std::move(escaped);
}

std::string take_last_failure() {
    std::string note;
    {
        std::lock_guard g(g_failure_mu);
        note.swap(g_last_failure);
    }
    return note.empty() ? "no attempt recorded" : note;
}

std::optional<uint16_t> request_mapping(std::optional<uint32_t> gateway, uint16_t internal_port,
                                        uint16_t external_port, std::string_view protocol) {
    std::string prefix;
    if (auto cached = cached_igd()) {
        auto r = ensure_mapping(*cached, internal_port, external_port, protocol);
        if (r) return external_port;
        if (r.error().kind == SoapErr::Kind::Refused) {
            note_failure("cached renew (" + cached->control_url + "): " + r.error().message);
            return std::nullopt;
        }
        prefix =
            "cached renew (" + cached->control_url + ") unreachable: " + r.error().message + "; ";
        set_cached_igd(std::nullopt);
    }

    std::optional<Igd> found;
    bool refused = false;
    if (gateway) {
        uint32_t local = local_ipv4_toward(SockAddr::v4(*gateway, kSsdpPort)).value_or(0);
        found = probe_ssdp(local, gateway, gateway, &refused);
    }
    // A gateway that refused the search (its port closed: a router whose UPnP service
    // stopped) is the only one a LAN-wide search could believe, so none is made.
    if (!found && !refused) found = probe_ssdp(0, std::nullopt, gateway);
    if (!found) {
        note_failure(prefix + "rediscovery: no IGD answered SSDP");
        return std::nullopt;
    }

    auto r = ensure_mapping(*found, internal_port, external_port, protocol);
    if (r) {
        set_cached_igd(*found);
        return external_port;
    }
    // A router that answered, even with a refusal, is the one to ask next time.
    if (r.error().kind == SoapErr::Kind::Refused) set_cached_igd(*found);
    note_failure(prefix + "fresh map (" + found->control_url + "): " + r.error().message);
    return std::nullopt;
}

std::optional<Igd> probe_ssdp(uint32_t local, std::optional<uint32_t> ask_gateway,
                              std::optional<uint32_t> trusted_gateway, bool* gateway_refused) {
    if (gateway_refused) *gateway_refused = false;
    Fd s{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    if (s.fd < 0) return std::nullopt;
    // The gateway's "port unreachable" comes back as an error of a receive; it is noted
    // (no LAN-wide search follows it) and the wait goes on, since a router that listens
    // for searches on the group address only refuses the search sent to it and answers
    // the one sent to the group.
    int on = 1;
    (void)::setsockopt(s.fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on);
    SockAddr bind_to = SockAddr::v4(local, 0);
    if (::bind(s.fd, bind_to.sa(), bind_to.len()) != 0) return std::nullopt;
    timeval tv{0, static_cast<suseconds_t>(kSsdpReceiveLimit.count() * 1000)};
    if (::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return std::nullopt;

    auto send_search = [&](const SockAddr& to, const std::string& host_field) {
        std::string req = search_request(host_field);
        return ::sendto(s.fd, req.data(), req.size(), MSG_NOSIGNAL, to.sa(), to.len()) ==
               static_cast<ssize_t>(req.size());
    };
    std::string group(kSsdpGroup);
    bool sent =
        send_search(*SockAddr::parse_ip(group, kSsdpPort), group + ":" + std::to_string(kSsdpPort));
    if (ask_gateway)
        sent = send_search(SockAddr::v4(*ask_gateway, kSsdpPort),
                           dotted(*ask_gateway) + ":" + std::to_string(kSsdpPort)) ||
               sent;
    if (!sent) return std::nullopt;

    std::vector<Subnet> subnets = trusted_gateway ? std::vector<Subnet>{} : host_subnets();
    auto deadline = std::chrono::steady_clock::now() + kSsdpWait;
    std::array<char, 2048> buf{};
    while (std::chrono::steady_clock::now() < deadline) {
        SockAddr from;
        socklen_t len = SockAddr::capacity();
        ssize_t n = ::recvfrom(s.fd, buf.data(), buf.size(), 0, from.sa(), &len);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            if (errno != ECONNREFUSED) return std::nullopt;
            if (ask_gateway && refused_by(s.fd, *ask_gateway) && gateway_refused)
                *gateway_refused = true;
            continue;
        }
        if (!from.is_v4() || !responder_allowed(from.v4_host(), trusted_gateway, subnets)) continue;
        if (auto igd = igd_from_answer(std::string_view(buf.data(), static_cast<size_t>(n)),
                                       from.v4_host()))
            return igd;
    }
    return std::nullopt;
}

std::optional<Igd> igd_from_answer(std::string_view datagram, uint32_t source) {
    auto location = location_of(datagram);
    if (!location || !on_responder(*location, source)) return std::nullopt;
    HttpRequest get;
    get.url = *location;
    auto reply = http_exchange(get);
    if (!reply || reply->status != 200) return std::nullopt;
    auto service = choose_service(reply->body);
    if (!service || !plain_token(service->service_type)) return std::nullopt;
    auto control = resolve_control_url(*location, service->control_url);
    if (!control || !on_responder(*control, source)) return std::nullopt;
    return Igd{std::move(*control), std::move(service->service_type)};
}

SoapResult<std::string> soap_call(const Igd& igd, std::string_view action,
                                  std::string_view arguments) {
    HttpRequest req;
    req.url = igd.control_url;
    req.post_body = soap_envelope(igd.service_type, action, arguments);
    req.headers = soap_headers(igd.service_type, action);
    auto reply = http_exchange(req);
    if (!reply) return std::unexpected(SoapErr::unreachable(reply.error().text));
    if (reply->status == 200) return std::move(reply->body);
    return std::unexpected(SoapErr::refused("http " + std::to_string(reply->status) +
                                            " (upnp errorCode " + error_code_of(reply->body) +
                                            ")"));
}

SoapResult<void> add_port_mapping(const Igd& igd, uint32_t internal_client, uint16_t internal_port,
                                  uint16_t external_port, std::string_view protocol,
                                  uint32_t lease_secs) {
    auto r = soap_call(
        igd, "AddPortMapping",
        add_arguments(external_port, protocol, internal_port, dotted(internal_client), lease_secs));
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
}

SoapResult<void> delete_port_mapping(const Igd& igd, uint16_t external_port,
                                     std::string_view protocol) {
    auto r = soap_call(igd, "DeletePortMapping", entry_arguments(external_port, protocol));
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
}

SoapResult<void> ensure_mapping(const Igd& igd, uint16_t internal_port, uint16_t external_port,
                                std::string_view protocol) {
    // The address the router sees us at is the one the mapping must point to.
    std::optional<uint32_t> local;
    if (auto url = parse_http_url(igd.control_url)) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_DGRAM;
        addrinfo* res = nullptr;
        if (::getaddrinfo(url->host.c_str(), std::to_string(url->port).c_str(), &hints, &res) ==
                0 &&
            res) {
            if (auto to = SockAddr::from_sockaddr(res->ai_addr, res->ai_addrlen))
                local = local_ipv4_toward(*to);
            ::freeaddrinfo(res);
        }
    }
    if (!local)
        return std::unexpected(SoapErr::unreachable("no local IPv4 route towards control URL"));
    const std::string me = dotted(*local);

    std::optional<Mapping> foreign;
    auto existing =
        soap_call(igd, "GetSpecificPortMappingEntry", entry_arguments(external_port, protocol));
    if (!existing && existing.error().kind == SoapErr::Kind::Unreachable)
        return std::unexpected(std::move(existing.error()));
    // A refusal (the router's fault for a port without an entry) means no entry.
    std::optional<Mapping> entry = existing ? parse_mapping(*existing) : std::nullopt;
    if (entry) {
        bool own = entry->internal_client == me && entry->description == kMappingDescription;
        if (own) {
            if (entry->enabled && entry->internal_port == internal_port &&
                (entry->lease == 0 || entry->lease > kRenewWithinSecs))
                return {};
            (void)delete_port_mapping(igd, external_port, protocol);
        } else {
            foreign = entry;
        }
    }

    auto first = add_port_mapping(igd, *local, internal_port, external_port, protocol, kLeaseSecs);
    if (first) return {};
    auto second = add_port_mapping(igd, *local, internal_port, external_port, protocol, 0);
    if (second) return {};
    SoapErr err{second.error().kind, "lease=" + std::to_string(kLeaseSecs) + ": " +
                                         first.error().message +
                                         " / lease=0: " + second.error().message};
    if (err.kind == SoapErr::Kind::Refused && foreign) {
        err.message += " \xE2\x80\x94 external " + std::string(protocol) + ":" +
                       std::to_string(external_port) + " is held by " + foreign->internal_client +
                       ":" + std::to_string(foreign->internal_port) + " (we are " + me + ")";
    }
    return std::unexpected(std::move(err));
}

}  // namespace vq::upnp
