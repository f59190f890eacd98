// vqctl: the daemon's local channel from a terminal; `vqctl --help` lists the commands.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vq/common/overlay.h"
#include "vq/common/tcp_owner.h"

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr unsigned kDaemonPort = 17900;

constexpr const char* kUsage =
    R"(usage: vqctl [--port N] [--timeout SECONDS] [--json] COMMAND

Talks to the corvane_vudavir daemon on 127.0.0.1 (port 17900 unless --port says
otherwise; the backup agent listens on 17901). Run it as root or as a user the daemon
allows (ipc_allowed_uids.json). Nothing is sent unless root owns the listener, or for a
port other than 17900, root or the user running vqctl.

Commands:
  status          this device and each peer as a table: virtual id, overlay
                  address, state, path, seconds since last heard, counters
  info            this device's WireGuard public key, UDP port and candidates
  peers FILE      send a peer list ("set_peers") read from FILE, or from standard
                  input when FILE is "-"; FILE holds the whole request, an object
                  with "peers", or just the list
  'JSON'          send one request as it is and print the reply
  -f FILE         the same with the request read from FILE
  -               the same with the request read from standard input

Options:
  --port N        the daemon's port (default 17900)
  --timeout S     give up after S seconds, connecting included (default 30)
  --json          print the daemon's reply as it came (status, info, peers)
  --help          this text

Exit status: 0 when the daemon answered and did not refuse, 1 when it refused or
failed ("ok": false) or could not be reached, 2 for a usage error.
)";

int usage_error(const std::string& why) {
    std::fprintf(stderr, "vqctl: %s\n(vqctl --help for usage)\n", why.c_str());
    return 2;
}

bool parse_number(std::string_view s, unsigned max, unsigned* out) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
    return ec == std::errc() && p == s.data() + s.size() && *out <= max && *out > 0;
}

// The whole of a file, or of standard input for "-".
std::optional<std::string> read_source(const std::string& path) {
    std::FILE* f = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
    if (!f) {
        std::fprintf(stderr, "vqctl: cannot open %s: %s\n", path.c_str(), std::strerror(errno));
        return std::nullopt;
    }
    std::string out;
    char buf[16384];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    bool failed = std::ferror(f);
    if (f != stdin) std::fclose(f);
    if (failed) {
        std::fprintf(stderr, "vqctl: cannot read %s\n", path.c_str());
        return std::nullopt;
    }
    return out;
}

int ms_left(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Whether the process that answers on 127.0.0.1:port may hear our request: the daemon's
// port must belong to root, the agent's (any other port) to root or to us. Anyone can
// listen on a free loopback port, and a request can carry what another user should not
// see or set. A root caller talks to any listener.
bool listener_trusted(int fd, unsigned port) {
    const uid_t me = ::geteuid();
    if (me == 0) return true;
    sockaddr_in local{};
    socklen_t len = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<uint16_t>(port));
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto owner = vq::net::tcp_server_uid(local, server);
    // A server that refuses us at once may already have closed its end; the listener
    // it belongs to is still there.
    if (!owner && owner.error().kind == vq::ErrorKind::NotFound)
        owner = vq::net::tcp_listener_uid(server);
    if (!owner) {
        std::fprintf(stderr, "vqctl: cannot tell who listens on 127.0.0.1:%u: %s\n", port,
                     owner.error().text.c_str());
        return false;
    }
    if (*owner == 0 || (port != kDaemonPort && *owner == me)) return true;
    std::fprintf(stderr, "vqctl: 127.0.0.1:%u belongs to uid %u, not to this user\n", port,
                 static_cast<unsigned>(*owner));
    return false;
}

// One exchange: connect, send, shut down the sending side, read the reply to its end,
// all within `timeout_s`. Nothing (after a message) on failure.
std::optional<std::string> exchange(unsigned port, unsigned timeout_s, std::string_view request) {
    auto deadline = Clock::now() + std::chrono::seconds(timeout_s);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        std::fprintf(stderr, "vqctl: socket: %s\n", std::strerror(errno));
        return std::nullopt;
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        int e = errno;
        if (e != EINPROGRESS) {
            std::fprintf(stderr, "vqctl: connect 127.0.0.1:%u: %s\n", port, std::strerror(e));
            return std::nullopt;
        }
        pollfd p{fd, POLLOUT, 0};
        int r;
        while ((r = ::poll(&p, 1, ms_left(deadline))) < 0 && errno == EINTR) {
        }
        if (r == 0) {
            std::fprintf(stderr, "vqctl: connect 127.0.0.1:%u: no answer within %u s\n", port,
                         timeout_s);
            return std::nullopt;
        }
        socklen_t len = sizeof e;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &len);
        if (e != 0) {
            std::fprintf(stderr, "vqctl: connect 127.0.0.1:%u: %s\n", port, std::strerror(e));
            return std::nullopt;
        }
    }
    if (!listener_trusted(fd, port)) return std::nullopt;
    while (!request.empty()) {
        ssize_t n = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                pollfd p{fd, POLLOUT, 0};
                if (::poll(&p, 1, ms_left(deadline)) == 0) {
                    std::fprintf(stderr, "vqctl: the daemon did not take the request within %u s\n",
                                 timeout_s);
                    return std::nullopt;
                }
                continue;
            }
            std::fprintf(stderr, "vqctl: send: %s\n", std::strerror(errno));
            break;  // the daemon may still have answered (a refusal)
        }
        request.remove_prefix(static_cast<size_t>(n));
    }
    ::shutdown(fd, SHUT_WR);

    std::string reply;
    char buf[16384];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, ms_left(deadline));
        if (r == 0) {
            std::fprintf(stderr, "vqctl: no reply within %u s\n", timeout_s);
            return std::nullopt;
        }
        if (r < 0 && errno == EINTR) continue;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        reply.append(buf, static_cast<size_t>(n));
    }
    if (reply.empty()) {
        std::fprintf(stderr, "vqctl: the daemon closed the connection without a reply\n");
        return std::nullopt;
    }
    return reply;
}

// 1 when the reply says "ok": false (its error goes to standard error), else 0.
int refusal_status(const std::string& reply, bool quiet) {
    Json j = Json::parse(reply, nullptr, false);
    if (j.is_object() && j.contains("ok") && j["ok"] == false) {
        if (!quiet && j.contains("error") && j["error"].is_string())
            std::fprintf(stderr, "vqctl: %s\n", j["error"].get<std::string>().c_str());
        return 1;
    }
    return 0;
}

std::string text_of(const Json& v) {
    if (v.is_null()) return "-";
    if (v.is_string()) return v.get<std::string>();
    return v.dump();
}

uint64_t counter(const Json& traffic, const char* name) {
    if (!traffic.is_object() || !traffic.contains(name) || !traffic[name].is_number_unsigned())
        return 0;
    return traffic[name].get<uint64_t>();
}

void print_status(const Json& st, const Json& info) {
    std::printf("device\n");
    std::printf("  virtual id    %s\n", text_of(st.value("virtual_id", Json())).c_str());
    std::printf("  address       %s\n", text_of(st.value("address", Json())).c_str());
    std::printf("  tunnel        %s\n", st.value("tunnel_active", false) ? "active" : "stopped");
    if (st.contains("error") && !st["error"].is_null())
        std::printf("  last error    %s\n", text_of(st["error"]).c_str());
    if (info.is_object() && info.value("ok", false)) {
        std::printf("  public key    %s\n", text_of(info.value("wg_public_key", Json())).c_str());
        std::printf("  udp port      %s\n", text_of(info.value("udp_port", Json())).c_str());
    }
    const Json peers = st.value("peers", Json::array());
    std::printf("\npeers: %zu\n", peers.is_array() ? peers.size() : size_t(0));
    if (!peers.is_array() || peers.empty()) return;
    std::printf("  %-8s %-15s %-10s %-7s %7s %10s %10s %9s %9s\n", "VID", "ADDRESS", "STATE",
                "PATH", "HEARD", "RX DATA", "TX DATA", "HS IN", "HS OUT");
    for (const auto& p : peers) {
        uint32_t vid = p.value("virtual_id", 0u);
        std::string heard = "never";
        if (p.contains("silent_secs") && p["silent_secs"].is_number())
            heard = std::to_string(p["silent_secs"].get<uint64_t>()) + "s ago";
        const Json t = p.value("traffic", Json::object());
        std::printf("  %-8u %-15s %-10s %-7s %7s %10llu %10llu %9llu %9llu\n", vid,
                    vq::overlay_ipv4_text(vid).c_str(), text_of(p.value("state", Json())).c_str(),
                    text_of(p.value("path", Json())).c_str(), heard.c_str(),
                    static_cast<unsigned long long>(counter(t, "rx_data")),
                    static_cast<unsigned long long>(counter(t, "tx_data")),
                    static_cast<unsigned long long>(counter(t, "rx_hs_init")),
                    static_cast<unsigned long long>(counter(t, "tx_hs_init")));
    }
}

void print_info(const Json& info) {
    std::printf("public key          %s\n", text_of(info.value("wg_public_key", Json())).c_str());
    std::printf("udp port            %s\n", text_of(info.value("udp_port", Json())).c_str());
    std::printf("reachability grade  %s\n",
                text_of(info.value("reachability_grade", Json())).c_str());
    const Json c = info.value("candidates", Json::array());
    std::printf("candidates          %s\n", c.empty() ? "-" : "");
    for (const auto& e : c) std::printf("  %s\n", text_of(e).c_str());
    unsigned port443 = info.value("relay_443_port", 0u);
    if (port443) std::printf("relay on tcp        %u\n", port443);
}

// A set_peers request from what a peers file holds.
std::optional<std::string> peers_request(const std::string& text, std::string* why) {
    Json j = Json::parse(text, nullptr, false);
    if (j.is_discarded()) {
        *why = "the peer file is not JSON";
        return std::nullopt;
    }
    if (j.is_array()) return Json{{"cmd", "set_peers"}, {"peers", j}}.dump();
    if (!j.is_object() || !j.contains("peers")) {
        *why = "the peer file holds neither a list of peers nor an object with \"peers\"";
        return std::nullopt;
    }
    if (j.contains("cmd") && j["cmd"] != "set_peers") {
        *why = "the peer file holds a request other than set_peers";
        return std::nullopt;
    }
    j["cmd"] = "set_peers";
    return j.dump();
}

}  // namespace

int main(int argc, char** argv) {
    unsigned port = kDaemonPort;
    unsigned timeout_s = 30;
    bool raw_json = false;
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (a == "--port" || a == "--timeout") {
            if (i + 1 >= argc) return usage_error(std::string(a) + " needs a value");
            unsigned* dest = a == "--port" ? &port : &timeout_s;
            if (!parse_number(argv[++i], a == "--port" ? 65535 : 86400, dest))
                return usage_error(std::string("bad value for ") + std::string(a));
        } else if (a == "--json") {
            raw_json = true;
        } else {
            words.emplace_back(a);
        }
    }
    if (words.empty()) return usage_error("no command");

    const std::string& cmd = words[0];
    if (cmd == "status" || cmd == "info") {
        if (words.size() != 1) return usage_error(cmd + " takes no arguments");
        auto info = exchange(port, timeout_s, R"({"cmd":"get_wg_info"})");
        if (!info) return 1;
        if (cmd == "info") {
            if (raw_json) {
                std::printf("%s\n", info->c_str());
                return refusal_status(*info, true);
            }
            if (int bad = refusal_status(*info, false)) return bad;
            print_info(Json::parse(*info, nullptr, false));
            return 0;
        }
        auto st = exchange(port, timeout_s, R"({"cmd":"get_status"})");
        if (!st) return 1;
        if (raw_json) {
            std::printf("%s\n", st->c_str());
            return refusal_status(*st, true);
        }
        if (int bad = refusal_status(*st, false)) return bad;
        Json status = Json::parse(*st, nullptr, false);
        if (!status.is_object()) {
            std::fprintf(stderr, "vqctl: the daemon's status is not a JSON object\n");
            return 1;
        }
        print_status(status, Json::parse(*info, nullptr, false));
        return 0;
    }

    std::optional<std::string> request;
    if (cmd == "peers") {
        if (words.size() != 2) return usage_error("peers takes one FILE (or - for standard input)");
        auto text = read_source(words[1]);
        if (!text) return 1;
        std::string why;
        request = peers_request(*text, &why);
        if (!request) {
            std::fprintf(stderr, "vqctl: %s\n", why.c_str());
            return 1;
        }
    } else if (cmd == "-f") {
        if (words.size() != 2) return usage_error("-f takes one FILE");
        request = read_source(words[1]);
    } else if (words.size() == 1) {
        request = cmd == "-" ? read_source("-") : std::optional<std::string>(cmd);
    } else {
        return usage_error("one request at a time");
    }
    if (!request) return 1;
    auto reply = exchange(port, timeout_s, *request);
    if (!reply) return 1;
    if (cmd == "peers" && !raw_json) {
        int bad = refusal_status(*reply, false);
        if (!bad) std::printf("peers sent\n");
        return bad;
    }
    std::fwrite(reply->data(), 1, reply->size(), stdout);
    std::fputc('\n', stdout);
    return refusal_status(*reply, true);
}
