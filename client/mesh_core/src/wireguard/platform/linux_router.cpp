#include "wireguard/platform/linux_router.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <random>

#include "vq/common/files.h"
#include "vq/common/overlay.h"

namespace vq::wg::platform {

namespace fs = std::filesystem;

namespace {

const std::vector<std::string> kConsumeDnsServers = {"1.1.1.1", "8.8.8.8"};
constexpr std::string_view kResolvConfMarker =
    "# Written by corvane while internet traffic goes through an exit device.";

std::string host32(uint32_t a) {
    return ipv4_text(a) + "/32";
}
std::string host128(const in6_addr& a) {
    return ipv6_text(a) + "/128";
}

struct DefaultRoute {
    std::optional<uint32_t> gateway;  // raw, may be 0
    std::string dev;
};

// The default route the kernel prefers: lowest metric, the first of equals.
std::optional<DefaultRoute> preferred_default(std::string_view ip_json) {
    auto j = nlohmann::json::parse(ip_json, nullptr, false);
    if (j.is_discarded() || !j.is_array()) return std::nullopt;
    std::optional<DefaultRoute> best;
    int64_t best_metric = 0;
    for (const auto& r : j) {
        if (!r.is_object()) continue;
        auto dst = r.find("dst");
        if (dst == r.end() || !dst->is_string() || *dst != "default") continue;
        int64_t metric = 0;
        if (auto m = r.find("metric"); m != r.end() && m->is_number_integer()) metric = *m;
        DefaultRoute d;
        if (auto g = r.find("gateway"); g != r.end() && g->is_string())
            d.gateway = parse_ipv4(g->get<std::string>());
        if (auto dev = r.find("dev"); dev != r.end() && dev->is_string()) d.dev = *dev;
        if (!best || metric < best_metric) {
            best = d;
            best_metric = metric;
        }
    }
    return best;
}

}  // namespace

std::optional<uint32_t> parse_default_gateway(std::string_view ip_json) {
    auto j = nlohmann::json::parse(ip_json, nullptr, false);
    if (j.is_discarded() || !j.is_array()) return std::nullopt;
    // Only routes through a gateway count; a device-only default has none to offer.
    std::optional<uint32_t> best;
    int64_t best_metric = 0;
    for (const auto& r : j) {
        if (!r.is_object()) continue;
        auto dst = r.find("dst");
        if (dst == r.end() || !dst->is_string() || *dst != "default") continue;
        auto g = r.find("gateway");
        if (g == r.end() || !g->is_string()) continue;
        auto gw = parse_ipv4(g->get<std::string>());
        if (!gw) continue;
        int64_t metric = 0;
        if (auto m = r.find("metric"); m != r.end() && m->is_number_integer()) metric = *m;
        if (!best || metric < best_metric) {
            best = gw;
            best_metric = metric;
        }
    }
    if (best && *best == 0) return std::nullopt;
    return best;
}

std::optional<std::string> parse_default_interface(std::string_view ip_json) {
    auto d = preferred_default(ip_json);
    if (!d) return std::nullopt;
    return d->dev;
}

bool safe_ifname(std::string_view name) {
    if (name.empty() || name.size() > 15) return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '-' || c == '.' || c == '@';
        if (!ok) return false;
    }
    return true;
}

// ---------------------------------------------------------------- DNS backends

ResolvectlDns::ResolvectlDns(std::string ifname, std::shared_ptr<ToolRunner> runner)
    : ifname_(std::move(ifname)), runner_(std::move(runner)) {}

Result<void> ResolvectlDns::apply(const std::vector<std::string>& servers) {
    std::lock_guard lk(mu_);
    applied_ = true;  // whatever part of it lands, revert undoes it
    std::vector<std::string> args = {"dns", ifname_};
    args.insert(args.end(), servers.begin(), servers.end());
    if (auto r = run_ok(*runner_, Command("resolvectl", args)); !r)
        return std::unexpected(r.error());
    // Our link takes every query, not only those of its own domains.
    (void)runner_->run(Command("resolvectl", {"domain", ifname_, "~."}));
    (void)runner_->run(Command("resolvectl", {"default-route", ifname_, "yes"}));
    return {};
}

void ResolvectlDns::restore() {
    std::lock_guard lk(mu_);
    if (!applied_) return;
    applied_ = false;
    (void)runner_->run(Command("resolvectl", {"revert", ifname_}));
}

void ResolvectlDns::flush() {
    (void)runner_->run(Command("resolvectl", {"flush-caches"}));
}

ResolvConfDns::ResolvConfDns(fs::path path) : path_(std::move(path)) {}

fs::path ResolvConfDns::backup_path() const {
    fs::path p = path_;
    p += ".corvane-saved";
    return p;
}

std::optional<ResolvConfDns::Saved> ResolvConfDns::load_backup() const {
    auto text = read_file(backup_path());
    if (!text) return std::nullopt;
    size_t nl = text->find('\n');
    if (nl == std::string::npos) return std::nullopt;
    std::string head = text->substr(0, nl);
    Saved s;
    s.content = text->substr(nl + 1);
    if (head == "missing") {
        s.kind = Saved::Kind::Missing;
    } else if (head == "symlink") {
        s.kind = Saved::Kind::Symlink;
    } else if (head.rfind("file ", 0) == 0) {
        s.kind = Saved::Kind::File;
        s.mode = static_cast<mode_t>(std::strtoul(head.c_str() + 5, nullptr, 8)) & 07777;
    } else {
        return std::nullopt;
    }
    return s;
}

Result<void> ResolvConfDns::apply(const std::vector<std::string>& servers) {
    std::lock_guard lk(mu_);
    if (!saved_) {
        if (auto leftover = load_backup()) {
            // A previous run ended without restoring: the saved state is the user's.
            saved_ = std::move(leftover);
        } else {
            Saved s;
            struct stat st {};
            if (::lstat(path_.c_str(), &st) != 0) {
                if (errno != ENOENT)
                    return std::unexpected(error_from_errno(errno, path_.string()));
                s.kind = Saved::Kind::Missing;
            } else if (S_ISLNK(st.st_mode)) {
                std::error_code ec;
                auto target = fs::read_symlink(path_, ec);
                if (ec) return fail(path_.string() + ": " + ec.message());
                s.kind = Saved::Kind::Symlink;
                s.content = target.string();
            } else {
                auto content = read_file(path_);
                if (!content) return std::unexpected(content.error());
                s.kind = Saved::Kind::File;
                s.content = std::move(*content);
                s.mode = st.st_mode & 07777;
            }
            std::string head = "missing";
            if (s.kind == Saved::Kind::Symlink) head = "symlink";
            if (s.kind == Saved::Kind::File) {
                char m[16];
                std::snprintf(m, sizeof m, "file %o", static_cast<unsigned>(s.mode));
                head = m;
            }
            // On disk too, so that a crash before restore does not lose the user's file.
            if (auto w = write_file_atomic(backup_path(), head + "\n" + s.content, 0600); !w)
                return w;
            saved_ = std::move(s);
        }
    }

    // Keep search domains and options of the file in force; only the servers change.
    std::string kept;
    if (auto current = read_file(path_)) {
        size_t pos = 0;
        while (pos < current->size()) {
            size_t end = current->find('\n', pos);
            std::string line =
                current->substr(pos, end == std::string::npos ? std::string::npos : end - pos);
            pos = end == std::string::npos ? current->size() : end + 1;
            std::string_view t = trim_ws(line);
            if (t.rfind("nameserver", 0) == 0 || t == kResolvConfMarker) continue;
            if (t.empty() || t.front() == '#' || t.front() == ';') continue;
            kept += line + "\n";
        }
    }
    std::string content = std::string(kResolvConfMarker) + "\n";
    for (const auto& s : servers) content += "nameserver " + s + "\n";
    content += kept;
    return write_file_atomic(path_, content, 0644);
}

void ResolvConfDns::restore() {
    std::lock_guard lk(mu_);
    std::optional<Saved> saved = saved_ ? saved_ : load_backup();
    saved_.reset();
    if (!saved) return;
    // Someone else (a DHCP client, the user) rewrote the file meanwhile: theirs stays.
    struct stat st {};
    bool ours = false;
    if (::lstat(path_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        auto current = read_file(path_);
        ours = current && current->rfind(std::string(kResolvConfMarker) + "\n", 0) == 0;
    }
    if (ours) {
        switch (saved->kind) {
            case Saved::Kind::Missing:
                ::unlink(path_.c_str());
                break;
            case Saved::Kind::File:
                (void)write_file_atomic(path_, saved->content, saved->mode);
                break;
            case Saved::Kind::Symlink: {
                fs::path tmp = path_;
                tmp += ".corvane-link." + std::to_string(std::random_device{}());
                if (::symlink(saved->content.c_str(), tmp.c_str()) == 0 &&
                    ::rename(tmp.c_str(), path_.c_str()) != 0)
                    ::unlink(tmp.c_str());
                break;
            }
        }
    }
    ::unlink(backup_path().c_str());
}

std::shared_ptr<DnsBackend> choose_dns_backend(const std::string& ifname,
                                               std::shared_ptr<ToolRunner> runner) {
    if (const char* p = std::getenv("CORVANE_RESOLV_CONF"); p && *p)
        return std::make_shared<ResolvConfDns>(p);
    std::error_code ec;
    if (fs::exists("/run/systemd/resolve/io.systemd.Resolve", ec) && resolve_tool("resolvectl"))
        return std::make_shared<ResolvectlDns>(ifname, std::move(runner));
    return std::make_shared<ResolvConfDns>("/etc/resolv.conf");
}

// ---------------------------------------------------------------- router

LinuxVpnRouter::LinuxVpnRouter(std::string ifname, std::shared_ptr<ToolRunner> runner,
                               std::shared_ptr<DnsBackend> dns)
    : ifname_(std::move(ifname)), runner_(std::move(runner)), dns_(std::move(dns)) {
    if (!dns_) dns_ = choose_dns_backend(ifname_, runner_);
}

Result<std::string> LinuxVpnRouter::run(std::string program, std::vector<std::string> args) {
    return run_ok(*runner_, Command(std::move(program), std::move(args)));
}

void LinuxVpnRouter::run_ignored(std::string program, std::vector<std::string> args) {
    (void)runner_->run(Command(std::move(program), std::move(args)));
}

std::optional<uint32_t> LinuxVpnRouter::default_gateway() {
    auto out = run("ip", {"-j", "-4", "route", "show", "default"});
    if (!out) return std::nullopt;
    return parse_default_gateway(*out);
}

std::optional<std::string> LinuxVpnRouter::default_interface() {
    auto out = run("ip", {"-j", "-4", "route", "show", "default"});
    if (!out) return std::nullopt;
    return parse_default_interface(*out);
}

Result<void> LinuxVpnRouter::enable_exit_gateway() {
    auto dev = default_interface();
    if (!dev) return fail("no default route (offline?)");
    if (!safe_ifname(*dev)) return fail("default interface name not usable in a rule: " + *dev);

    std::lock_guard lk(fwd_mu_);
    bool saved_now = false;
    if (!saved_ip_forward_) {
        if (auto v = run("sysctl", {"-n", "net.ipv4.ip_forward"})) {
            std::string value(trim_ws(*v));
            if (!value.empty() && value.find_first_not_of("0123456789") == std::string::npos) {
                saved_ip_forward_ = value;
                saved_now = true;
            }
        }
    }
    if (auto r = run("sysctl", {"-w", "net.ipv4.ip_forward=1"}); !r) {
        if (saved_now) saved_ip_forward_.reset();
        return std::unexpected(r.error());
    }

    // Creating, deleting and re-creating the table in one transaction replaces any
    // earlier version of it atomically.
    std::string table = kNftTable;
    std::string rules = "table ip " + table + "\n" + "delete table ip " + table + "\n" +
                        "table ip " + table + " {\n" +
                        "\tchain postrouting {\n"
                        "\t\ttype nat hook postrouting priority 100; policy accept;\n" +
                        "\t\tip saddr " + kOverlayV4Net + " oifname \"" + *dev + "\" masquerade\n" +
                        "\t}\n}\n";
    Command nft("nft", {"-f", "-"});
    nft.input = rules;
    auto r = runner_->run(nft);
    std::optional<Error> err;
    if (!r)
        err = r.error();
    else if (!r->success())
        err = Error(ErrorKind::Other, "nft -f - failed: " + tool_text(r->err));
    if (err) {
        if (saved_ip_forward_ && saved_now) {
            run_ignored("sysctl", {"-w", "net.ipv4.ip_forward=" + *saved_ip_forward_});
            saved_ip_forward_.reset();
        }
        return std::unexpected(*err);
    }
    return {};
}

void LinuxVpnRouter::disable_exit_gateway() {
    run_ignored("nft", {"delete", "table", "ip", kNftTable});
    std::lock_guard lk(fwd_mu_);
    // Forwarding goes back to what it was; a host that routed before keeps routing.
    if (saved_ip_forward_) {
        run_ignored("sysctl", {"-w", "net.ipv4.ip_forward=" + *saved_ip_forward_});
        saved_ip_forward_.reset();
    }
}

Result<void> LinuxVpnRouter::enable_vpn_consume(uint32_t own_ipv4, uint32_t exit_endpoint,
                                                uint32_t gateway) {
    auto undo = [&](Error e) -> Result<void> {
        // Half-applied routes would cut the host off; take everything back.
        disable_vpn_consume(exit_endpoint);
        return std::unexpected(std::move(e));
    };
    if (auto r =
            run("ip", {"-4", "route", "replace", host32(exit_endpoint), "via", ipv4_text(gateway)});
        !r)
        return undo(r.error());
    for (const char* half : {"0.0.0.0/1", "128.0.0.0/1"})
        if (auto r = run("ip", {"-4", "route", "replace", half, "dev", ifname_}); !r)
            return undo(r.error());
    (void)dns_->apply(kConsumeDnsServers);
    dns_->flush();
    return {};
}

void LinuxVpnRouter::disable_vpn_consume(uint32_t exit_endpoint) {
    run_ignored("ip", {"-4", "route", "del", "0.0.0.0/1", "dev", ifname_});
    run_ignored("ip", {"-4", "route", "del", "128.0.0.0/1", "dev", ifname_});
    run_ignored("ip", {"-4", "route", "del", host32(exit_endpoint)});
    dns_->restore();
    dns_->flush();
}

Result<void> LinuxVpnRouter::enable_vpn_consume_v6(const in6_addr& own_ipv6) {
    for (const char* half : {"::/1", "8000::/1"})
        if (auto r = run("ip", {"-6", "route", "replace", half, "dev", ifname_}); !r) {
            disable_vpn_consume_v6();
            return std::unexpected(r.error());
        }
    return {};
}

void LinuxVpnRouter::disable_vpn_consume_v6() {
    run_ignored("ip", {"-6", "route", "del", "::/1", "dev", ifname_});
    run_ignored("ip", {"-6", "route", "del", "8000::/1", "dev", ifname_});
}

Result<void> LinuxVpnRouter::add_peer_route(uint32_t peer, uint32_t own_ipv4) {
    if (auto r = run("ip", {"-4", "route", "replace", host32(peer), "dev", ifname_}); !r)
        return std::unexpected(r.error());
    return {};
}

void LinuxVpnRouter::remove_peer_route(uint32_t peer) {
    run_ignored("ip", {"-4", "route", "del", host32(peer), "dev", ifname_});
}

Result<void> LinuxVpnRouter::add_peer_route_v6(const in6_addr& peer, const in6_addr& own_ipv6) {
    if (auto r = run("ip", {"-6", "route", "replace", host128(peer), "dev", ifname_}); !r)
        return std::unexpected(r.error());
    return {};
}

void LinuxVpnRouter::remove_peer_route_v6(const in6_addr& peer) {
    run_ignored("ip", {"-6", "route", "del", host128(peer), "dev", ifname_});
}

std::vector<std::string> LinuxVpnRouter::apply_peer_routes(const PeerRouteChange& change) {
    // The interface name goes into the batch text: it must be one word.
    bool plain_name = !ifname_.empty();
    for (unsigned char c : ifname_)
        plain_name = plain_name && (std::isalnum(c) || c == '_' || c == '-' || c == '.');
    if (!plain_name) return VpnRouter::apply_peer_routes(change);

    std::string batch;
    for (uint32_t a : change.remove4) batch += "route del " + host32(a) + " dev " + ifname_ + "\n";
    for (const auto& a : change.remove6)
        batch += "route del " + host128(a) + " dev " + ifname_ + "\n";
    size_t adds = change.add4.size() + change.add6.size();
    for (uint32_t a : change.add4) batch += "route replace " + host32(a) + " dev " + ifname_ + "\n";
    for (const auto& a : change.add6)
        batch += "route replace " + host128(a) + " dev " + ifname_ + "\n";
    if (batch.empty()) return {};
    Command cmd("ip", {"-force", "-batch", "-"});
    cmd.input = std::move(batch);
    auto r = runner_->run(cmd);
    // Removals of routes already gone fail too; only additions matter.
    if (r && r->success()) return {};
    if (adds == 0) return {};
    PeerRouteChange adds_only;
    adds_only.add4 = change.add4;
    adds_only.add6 = change.add6;
    adds_only.own_ipv4 = change.own_ipv4;
    adds_only.own_ipv6 = change.own_ipv6;
    return VpnRouter::apply_peer_routes(adds_only);
}

std::shared_ptr<VpnRouter> make_host_router(const std::string& ifname) {
    return std::make_shared<LinuxVpnRouter>(ifname);
}

std::string overlay_guard_rules(std::string_view ifname) {
    // Before routing and conntrack (raw priority), so nothing of such a packet is kept.
    // Not for 100.64.0.0/10: it is also the carrier-grade NAT range that some networks
    // give their hosts and gateways; the listeners' own ingress check covers it.
    const std::string table = kNftGuardTable;
    return "table ip6 " + table + "\ndelete table ip6 " + table + "\ntable ip6 " + table +
           " {\n\tchain prerouting {\n\t\ttype filter hook prerouting priority raw; policy "
           "accept;\n\t\tiifname != { \"lo\", \"" +
           std::string(ifname) + "\" } ip6 saddr " + kOverlayV6Net + " counter drop\n\t}\n}\n";
}

Result<void> LinuxVpnRouter::guard_overlay_sources() {
    if (!safe_ifname(ifname_)) return fail("adapter name not usable in a rule: " + ifname_);
    Command nft("nft", {"-f", "-"});
    nft.input = overlay_guard_rules(ifname_);
    auto r = runner_->run(nft);
    if (!r) return std::unexpected(r.error());
    if (!r->success()) return fail("nft -f - failed: " + tool_text(r->err));
    return {};
}

void LinuxVpnRouter::unguard_overlay_sources() {
    run_ignored("nft", {"delete", "table", "ip6", kNftGuardTable});
}

Result<void> VpnRouter::guard_overlay_sources() {
    return {};
}

void VpnRouter::unguard_overlay_sources() {}

std::vector<std::string> VpnRouter::apply_peer_routes(const PeerRouteChange& change) {
    for (uint32_t a : change.remove4) remove_peer_route(a);
    for (const auto& a : change.remove6) remove_peer_route_v6(a);
    std::vector<std::string> failures;
    for (uint32_t a : change.add4)
        if (auto r = add_peer_route(a, change.own_ipv4); !r)
            failures.push_back("add_peer_route " + ipv4_text(a) + " failed: " + r.error().text);
    for (const auto& a : change.add6)
        if (auto r = add_peer_route_v6(a, change.own_ipv6); !r)
            failures.push_back("add_peer_route_v6 " + ipv6_text(a) + " failed: " + r.error().text);
    return failures;
}

}  // namespace vq::wg::platform
