#include "path_monitor.h"

#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QMetaObject>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "vq/common/thread_name.h"

namespace vq::runner {

QString interfaceKeyOf(const QList<InterfaceEntry>& entries) {
    // name → index of the interfaces that count; one getifaddrs entry per address.
    std::map<QString, unsigned> usable;
    for (const InterfaceEntry& e : entries) {
        if (!e.up || !e.running || e.loopback || !e.hasAddress) continue;
        if (e.name == u"lo" || e.name.startsWith(u"utun")) continue;
        usable[e.name] = e.index;
    }
    QList<std::pair<unsigned, QString>> ordered;
    for (const auto& [name, index] : usable) ordered.append({index, name});
    std::sort(ordered.begin(), ordered.end());
    QStringList names;
    for (const auto& [index, name] : ordered) names << name;
    return (names.isEmpty() ? QStringLiteral("unsatisfied|") : QStringLiteral("satisfied|")) +
           names.join(u',');
}

QString currentInterfaceKey() {
    struct ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return QStringLiteral("unsatisfied|");
    QList<InterfaceEntry> entries;
    for (struct ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_name) continue;
        InterfaceEntry e;
        e.name = QString::fromLocal8Bit(a->ifa_name);
        e.index = ::if_nametoindex(a->ifa_name);
        e.up = a->ifa_flags & IFF_UP;
        e.running = a->ifa_flags & IFF_RUNNING;
        e.loopback = a->ifa_flags & IFF_LOOPBACK;
        e.hasAddress = a->ifa_addr &&
                       (a->ifa_addr->sa_family == AF_INET || a->ifa_addr->sa_family == AF_INET6);
        entries.append(e);
    }
    ::freeifaddrs(list);
    return interfaceKeyOf(entries);
}

PathMonitor::PathMonitor(QObject* parent) : QObject(parent) {}

PathMonitor::~PathMonitor() {
    stop();
}

bool PathMonitor::start(QString* error) {
    if (thread_.joinable()) return true;
    netlink_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (netlink_ < 0 || wake_ < 0 ||
        ::bind(netlink_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        if (error)
            *error = QStringLiteral("netlink: %1").arg(QString::fromLocal8Bit(strerror(errno)));
        stop();
        return false;
    }
    // The first key is taken before the thread runs, so that a change right after
    // start() is already a change.
    {
        std::lock_guard lock(mutex_);
        lastKey_ = currentInterfaceKey();
    }
    thread_ = std::thread([this] { run(); });
    return true;
}

void PathMonitor::stop() {
    if (thread_.joinable()) {
        const uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
        thread_.join();
    }
    if (netlink_ >= 0) ::close(netlink_);
    if (wake_ >= 0) ::close(wake_);
    netlink_ = wake_ = -1;
}

QString PathMonitor::lastInterfaceKey() const {
    std::lock_guard lock(mutex_);
    return lastKey_;
}

void PathMonitor::run() {
    set_thread_name("com.corvane.pathmonitor");
    char buffer[16384];
    for (;;) {
        pollfd fds[2] = {{netlink_, POLLIN, 0}, {wake_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        // A change comes as several messages (link, then each address): read them all,
        // then look once. The messages only say "look again"; an overrun (ENOBUFS) lost
        // some of them, which the fresh look covers as well.
        for (;;) {
            const ssize_t n = ::recv(netlink_, buffer, sizeof buffer, 0);
            if (n > 0 || (n < 0 && errno == ENOBUFS)) continue;
            break;
        }
        update();
    }
}

void PathMonitor::update() {
    const QString key = currentInterfaceKey();
    bool changed = false;
    {
        std::lock_guard lock(mutex_);
        changed = key != lastKey_;
        lastKey_ = key;
    }
    if (changed)
        QMetaObject::invokeMethod(
            this, [this] { emit networkChanged(); }, Qt::QueuedConnection);
    ++looks_;
}

}  // namespace vq::runner
