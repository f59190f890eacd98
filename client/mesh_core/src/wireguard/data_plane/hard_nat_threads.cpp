#include "wireguard/data_plane/hard_nat_threads.h"

#include <fcntl.h>

#include "ice/hard_nat.h"
#include "ice/hard_nat_verdicts.h"
#include "net64/net64.h"
#include "wireguard/data_plane/wg_inbound.h"

namespace vq::wg {

namespace {

using SteadyClock = std::chrono::steady_clock;

bool set_nonblocking(UdpSocket& s, bool on) {
    bool ok = false;
    s.with_fd([&](int fd) {
        int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0) return;
        flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
        ok = ::fcntl(fd, F_SETFL, flags) == 0;
    });
    return ok;
}

bool quiet_recv_error(const vq::Error& e) {
    return e.kind == ErrorKind::WouldBlock || e.kind == ErrorKind::TimedOut ||
           e.kind == ErrorKind::ConnectionReset;
}

// Sends the initiation from every punch socket, the k-th send followed by a wait
// until k x 10 ms have passed since the spray began; a stop ends the waits.
void spray(const std::vector<SharedUdpSocket>& sockets, const PunchJob& job) {
    auto start = SteadyClock::now();
    SockAddr dest = vq::net64::wire(job.target);
    for (size_t k = 0; k < sockets.size(); ++k) {
        (void)sockets[k]->send_to(job.payload, dest);
        auto until = start + kPunchPace * static_cast<int64_t>(k + 1);
        if (job.state->stop.wait_for(until - SteadyClock::now())) return;
    }
}

// Runs a job on a thread "<what>-<vid>". When the thread cannot start the job's gate is
// released at once; when the job throws, the gate is released with its own line before
// the thread's general handler reports the failure.
template <typename Job>
Result<void> start_job(const ThreadStarter& start, const std::string& what, Job job,
                       std::atomic<bool>& running, void (*run)(const Job&)) {
    auto body = [job = std::move(job), what, run, &running]() {
        try {
            run(job);
        } catch (...) {
            running.store(false, std::memory_order_release);
            job.state->log("data_plane: hard-nat " + what + " vid " + std::to_string(job.vid) +
                           ": thread panicked, gate released");
            throw;
        }
    };
    auto r = start(what + "-" + std::to_string(job.vid), std::move(body));
    if (!r) running.store(false, std::memory_order_release);
    return r;
}

}  // namespace

bool still_adopted(PeersGroup& peers, uint32_t vid, const SharedUdpSocket& socket) {
    vq::MutexLock g(peers.mu);
    auto it = peers.table.find(vid);
    return it != peers.table.end() && it->second.punched && it->second.punched->socket == socket;
}

void run_burst(const BurstJob& job) {
    auto ports = vq::ice::generate_burst_ports(job.target.port(), kBurstWindow, kBurstPorts);
    vq::ice::BurstOutcome out;
    static const vq::SystemClock clock;
    DataPlaneState& st = *job.state;
    // Pacing waits end at once when the data plane stops, so the teardown (whose socket
    // close waits for this send loop) never waits for a burst.
    auto sleep = [&](std::chrono::nanoseconds d) { st.stop.wait_for(d); };
    st.socket->with_fd([&](int fd) {
        out = vq::ice::send_burst(fd, job.target, ports, job.payload, kBurstBudget, kBurstRate,
                                  clock, sleep);
    });
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(out.elapsed).count();
    st.log("data_plane: hard-nat burst vid " + std::to_string(job.vid) + " → " +
           job.target.ip_string() + " (" + std::to_string(out.sent) + " ports, " +
           std::to_string(ms) + " ms, attempt " + std::to_string(job.attempt) + "/" +
           std::to_string(vq::ice::kMaxPunchAttempts) + (out.budget_hit ? ", budget hit" : "") +
           ")");
    st.hard_nat.burst_running.store(false, std::memory_order_release);
}

void run_punch(const PunchJob& job) {
    DataPlaneState& st = *job.state;
    const std::string vid = std::to_string(job.vid);
    auto log = [&st](const std::string& line) { st.log(line); };

    std::vector<SharedUdpSocket> sockets;
    for (size_t i = 0; i < job.max_sockets; ++i) {
        auto s = UdpSocket::bind_v4(0);
        if (!s) break;
        if (!set_nonblocking(**s, true)) {
            (*s)->close();
            continue;
        }
        sockets.push_back(std::move(*s));
    }
    if (sockets.empty()) {
        log("data_plane: hard-nat punch vid " + vid + ": could not open any socket");
        st.hard_nat.punch_running.store(false, std::memory_order_release);
        return;
    }

    auto search_start = SteadyClock::now();
    spray(sockets, job);
    log("data_plane: hard-nat punch vid " + vid + " → " + job.target.to_string() + " (" +
        std::to_string(sockets.size()) + " sockets, attempt " + std::to_string(job.attempt) + "/" +
        std::to_string(vq::ice::kMaxPunchAttempts) + ", holding " +
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(job.hold).count()) + "s)");

    std::vector<uint8_t> buf(65535);
    uint64_t received = 0;
    uint64_t rx_counter = 0;
    uint32_t resprays = 0;
    auto last_spray = SteadyClock::now();
    SharedUdpSocket adopted;
    while (!adopted && !st.stop.raised() && SteadyClock::now() - search_start < job.hold) {
        for (const auto& s : sockets) {
            SockAddr from;
            bool hit = false;
            while (true) {
                auto n = s->recv_from(buf, from);
                if (!n) break;
                ++received;
                job.inbound->handle(std::span<const uint8_t>(buf.data(), *n),
                                    vq::net64::normalize(from), s, true, rx_counter);
                if (still_adopted(st.peers, job.vid, s)) {
                    hit = true;
                    break;
                }
            }
            if (hit) {
                adopted = s;
                break;
            }
        }
        if (adopted) break;
        if (SteadyClock::now() - last_spray >= kPunchRespray) {
            last_spray = SteadyClock::now();
            ++resprays;
            spray(sockets, job);
        }
        st.stop.wait_for(kPunchPoll);
    }
    // The search is over: another punch may start while this one holds its socket.
    st.hard_nat.punch_running.store(false, std::memory_order_release);

    if (!adopted) {
        auto secs =
            std::chrono::duration_cast<std::chrono::seconds>(SteadyClock::now() - search_start)
                .count();
        log("data_plane: hard-nat punch vid " + vid + ": no hit in " + std::to_string(secs) +
            "s, " + std::to_string(sockets.size()) + " sockets closed");
        if (received > 0) {
            log("data_plane: hard-nat punch vid " + vid + ": rung=" + std::to_string(job.attempt) +
                " took " + std::to_string(received) +
                " inbound datagram(s) but none authenticated for us");
        } else {
            log("data_plane: hard-nat punch vid " + vid + ": idle rung=" +
                std::to_string(job.attempt) + " refreshes=" + std::to_string(resprays) +
                " sockets=" + std::to_string(sockets.size()) + " — nothing reached any mapping");
        }
        for (const auto& s : sockets) s->close();
        return;
    }

    for (const auto& s : sockets)
        if (s != adopted) s->close();
    sockets.clear();
    set_nonblocking(*adopted, false);
    (void)adopted->set_recv_timeout(std::chrono::milliseconds(200));
    auto last_check = SteadyClock::now();
    while (!st.stop.raised()) {
        SockAddr from;
        auto n = adopted->recv_from(buf, from);
        if (n) {
            job.inbound->handle(std::span<const uint8_t>(buf.data(), *n),
                                vq::net64::normalize(from), adopted, true, rx_counter);
        } else if (adopted->closed()) {
            break;
        } else if (!quiet_recv_error(n.error())) {
            log("data_plane: punched socket recv error: " + n.error().text);
        }
        if (SteadyClock::now() - last_check >= std::chrono::seconds(1)) {
            last_check = SteadyClock::now();
            if (!still_adopted(st.peers, job.vid, adopted)) break;
        }
    }
    log("data_plane: hard-nat punch vid " + vid + ": punched socket released");
}

Result<void> start_burst(const ThreadStarter& start, BurstJob job) {
    std::atomic<bool>& running = job.state->hard_nat.burst_running;
    return start_job(start, "burst", std::move(job), running, run_burst);
}

Result<void> start_punch(const ThreadStarter& start, PunchJob job) {
    std::atomic<bool>& running = job.state->hard_nat.punch_running;
    return start_job(start, "punch", std::move(job), running, run_punch);
}

}  // namespace vq::wg
