#pragma once
// The network-path watch: a thread ("com.corvane.pathmonitor", cut to 15 characters by
// Linux) listens to the kernel's link and address changes (NETLINK_ROUTE) and, after
// each batch of them, describes the usable interfaces as a key:
//
//   "satisfied|eth0,wlan0"     interfaces up, running, with an address, in ifindex order
//   "unsatisfied|"             none
//
// Loopback and our own tunnel adapters (utun*) never count: a tunnel coming up is not
// a new network. The first key is only recorded; every later change of the key emits
// networkChanged() on the thread the monitor lives on (the GUI thread).

#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <mutex>
#include <thread>

namespace vq::runner {

// One interface as getifaddrs() reports it (one entry per address family).
struct InterfaceEntry {
    QString name;
    unsigned index = 0;
    bool up = false;
    bool running = false;
    bool loopback = false;
    bool hasAddress = false;  // an IPv4 or IPv6 address
};

// The key of a set of entries (see above).
QString interfaceKeyOf(const QList<InterfaceEntry>& entries);
// The key of this network namespace now.
QString currentInterfaceKey();

class PathMonitor : public QObject {
    Q_OBJECT
  public:
    explicit PathMonitor(QObject* parent = nullptr);
    // Stops the thread and waits for it.
    ~PathMonitor() override;

    // Opens the netlink socket and starts the thread; false with the reason.
    bool start(QString* error = nullptr);
    void stop();

    QString lastInterfaceKey() const;
    // How many times the thread has looked at the interfaces since start (tests wait on
    // it to know a change was seen, whether or not the key moved).
    int looks() const { return looks_.load(); }

  signals:
    void networkChanged();

  private:
    void run();
    void update();

    int netlink_ = -1;
    int wake_ = -1;
    std::thread thread_;
    mutable std::mutex mutex_;  // guards lastKey_
    QString lastKey_;
    std::atomic<int> looks_{0};
};

}  // namespace vq::runner
