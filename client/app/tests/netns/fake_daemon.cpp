#include "fake_daemon.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vq::test {

int listenOn(quint16 port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

QByteArray serveOne(int listener, const std::function<FakeReply(const QByteArray&)>& answer,
                    const std::atomic<bool>* stop) {
    int c = ::accept(listener, nullptr, nullptr);
    if (c < 0) return {};
    QByteArray req;
    char buf[65536];
    for (;;) {
        pollfd p{c, POLLIN, 0};
        if (::poll(&p, 1, 100) == 0) {
            if (stop && stop->load()) {
                ::close(c);
                return req;
            }
            continue;
        }
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, n);
    }
    const FakeReply r = answer(req);
    ::send(c, r.body.constData(), size_t(r.body.size()), MSG_NOSIGNAL);
    if (!r.close) ::poll(nullptr, 0, 3000);  // silence until the client gives up
    ::close(c);
    return req;
}

FakeDaemon::FakeDaemon(Handler handler, quint16 port) : fd_(listenOn(port)) {
    if (fd_ < 0) return;
    thread_ = std::thread([this, handler = std::move(handler)] {
        for (;;) {
            QByteArray r = serveOne(fd_, handler, &stop_);
            if (stop_) break;
            std::lock_guard<std::mutex> g(mu_);
            requests_.append(r);
        }
    });
}

FakeDaemon::FakeDaemon(QByteArray reply, bool close, quint16 port)
    : FakeDaemon(
          [reply, close](const QByteArray&) {
              return FakeReply{reply, close};
          },
          port) {}

FakeDaemon::~FakeDaemon() {
    if (fd_ < 0) return;
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
}

QList<QByteArray> FakeDaemon::requests() {
    std::lock_guard<std::mutex> g(mu_);
    return requests_;
}

CommandDaemon::CommandDaemon()
    : replies_{{"get_status",
                R"({"ok":true,"registered":false,"virtual_id":0,"tunnel_active":false,)"
                R"("service_version":28,"exit_gateway_enabled":false,)"
                R"("exit_capability_available":true,"peers":[]})"},
               {"get_wg_info",
                R"({"ok":true,"wg_public_key":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",)"
                R"("candidates":["10.9.0.1:51820","[fd00::1]:51820"],"udp_port":51820,)"
                R"("reachability_grade":1,"relay_443_port":0,"relay_443_cert_fp":""})"},
               {"start_tunnel", R"({"ok":true,"address":"100.64.0.1"})"}},
      fake_([this](const QByteArray& req) { return answer(req); }) {}

FakeReply CommandDaemon::answer(const QByteArray& request) {
    Json j = Json::parse(request.begin(), request.end(), nullptr, false);
    const QString cmd = j.is_object() && j.contains("cmd") && j["cmd"].is_string()
                            ? QString::fromStdString(j["cmd"].get<std::string>())
                            : QString();
    std::lock_guard<std::mutex> g(mu_);
    log_.append(j);
    if (auto it = once_.find(cmd); it != once_.end() && !it->isEmpty()) return {it->takeFirst()};
    return {replies_.value(cmd, R"({"ok":true})")};
}

void CommandDaemon::reply(const QString& cmd, const QByteArray& json) {
    std::lock_guard<std::mutex> g(mu_);
    replies_.insert(cmd, json);
}

void CommandDaemon::replyOnce(const QString& cmd, const QByteArray& json) {
    std::lock_guard<std::mutex> g(mu_);
    once_[cmd].append(json);
}

QList<CommandDaemon::Json> CommandDaemon::requests(const QString& cmd) {
    std::lock_guard<std::mutex> g(mu_);
    if (cmd.isEmpty()) return log_;
    QList<Json> out;
    for (const auto& j : log_)
        if (j.is_object() && j.value("cmd", std::string()) == cmd.toStdString()) out.append(j);
    return out;
}

void CommandDaemon::clear() {
    std::lock_guard<std::mutex> g(mu_);
    log_.clear();
}

}  // namespace vq::test
