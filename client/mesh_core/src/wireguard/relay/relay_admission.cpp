#include "wireguard/relay/relay_admission.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <tuple>

namespace vq::wg {

namespace {

bool has_bytes(int fd) {
    char first;
    return fd >= 0 && ::recv(fd, &first, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

void shut(int fd) {
    if (fd < 0) return;
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

}  // namespace

RelayAdmission::Slot::Slot(Slot&& other) noexcept
    : owner_(std::move(other.owner_)), seq_(other.seq_), proven_(other.proven_) {}

RelayAdmission::Slot::~Slot() {
    if (owner_) owner_->release(*this);
}

bool RelayAdmission::Slot::prove() {
    if (proven_) return true;
    if (!owner_ || !owner_->prove(*this)) return false;
    proven_ = true;
    return true;
}

bool RelayAdmission::Slot::taken_over() const {
    return owner_ && !proven_ && !owner_->waiting(seq_);
}

void RelayAdmission::Slot::advance(Progress p) {
    if (owner_ && !proven_) owner_->advance(seq_, p);
}

std::optional<RelayAdmission::Progress> RelayAdmission::Slot::progress() const {
    if (!owner_ || proven_) return std::nullopt;
    return owner_->progress(seq_);
}

std::shared_ptr<RelayAdmission> RelayAdmission::create(RelayAdmissionLimits limits,
                                                       std::shared_ptr<vq::Clock> clock) {
    return std::shared_ptr<RelayAdmission>(new RelayAdmission(limits, std::move(clock)));
}

size_t RelayAdmission::SourceHash::operator()(const Source& s) const {
    return std::hash<std::string_view>()(
        std::string_view(reinterpret_cast<const char*>(s.data()), s.size()));
}

// An IPv4 source and its IPv4-mapped IPv6 form are one source.
RelayAdmission::Source RelayAdmission::source_of(const vq::net::SockAddr& a) {
    Source s{};
    if (a.is_v4()) {
        s[10] = s[11] = 0xff;
        uint32_t v = a.v4_host();
        s[12] = static_cast<uint8_t>(v >> 24);
        s[13] = static_cast<uint8_t>(v >> 16);
        s[14] = static_cast<uint8_t>(v >> 8);
        s[15] = static_cast<uint8_t>(v);
    } else if (a.is_v6()) {
        in6_addr v6 = a.v6_addr();
        std::memcpy(s.data(), v6.s6_addr, 16);
    }
    return s;
}

// The /24 of an IPv4 source (mapped), the /64 of an IPv6 one.
RelayAdmission::Source RelayAdmission::network_of(const Source& source) {
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    Source n = source;
    const bool v4 = std::memcmp(source.data(), kMapped, sizeof kMapped) == 0;
    std::memset(n.data() + (v4 ? 15 : 8), 0, v4 ? 1 : 8);
    return n;
}

int RelayAdmission::forget_locked(WaitingMap::iterator it) {
    auto drop = [](auto& counts, const Source& key) {
        auto c = counts.find(key);
        if (c != counts.end() && --c->second == 0) counts.erase(c);
    };
    drop(by_source_, it->second.source);
    drop(by_network_, it->second.network);
    int fd = it->second.fd;
    waiting_.erase(it);
    return fd;
}

RelayAdmission::Standing RelayAdmission::standing_locked(Waiting& w, Instant now) {
    // Its thread marks it once it sees the first bytes, before it reads them; bytes still
    // waiting in the socket were sent before that.
    if (w.progress == Progress::idle && has_bytes(w.fd)) w.progress = Progress::spoke;
    if (w.progress == Progress::idle)
        return {now - w.admitted < limits_.fresh ? Progress::spoke : Progress::idle, true};
    return {w.progress, false};
}

RelayAdmission::WaitingMap::iterator RelayAdmission::next_to_go_locked(Source Waiting::*field,
                                                                       const Source& value,
                                                                       Instant now) {
    static constexpr Standing kFirstToGo{Progress::idle, true};
    auto best = waiting_.end();
    Standing least;
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
        if (it->second.*field != value) continue;
        const Standing p = standing_locked(it->second, now);
        if (best == waiting_.end() || p < least) {
            best = it;
            least = p;
        }
        if (least == kFirstToGo) break;
    }
    return best;
}

RelayAdmission::WaitingMap::iterator RelayAdmission::next_to_go_in_pool_locked(Instant now) {
    // Of the connections that got least far, the most seats one of their networks holds;
    // of those, one that has sent nothing, and the longest waiter (the oldest comes
    // first, and wins a tie). The network comes before the silence: a device just
    // accepted, its hello not yet come, must not go before a talking flood from a few
    // networks. Each connection's standing is taken once (a look into its socket each).
    auto best = waiting_.end();
    std::tuple<Progress, uint32_t, bool> least{};  // less goes first
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
        auto c = by_network_.find(it->second.network);
        const uint32_t holds = c == by_network_.end() ? 0u : c->second;
        const Standing s = standing_locked(it->second, now);
        const std::tuple key{s.progress, UINT32_MAX - holds, !s.silent};
        if (best == waiting_.end() || key < least) {
            best = it;
            least = key;
        }
    }
    return best;
}

void RelayAdmission::take_over_locked(WaitingMap::iterator it, Instant now) {
    const uint64_t seq = it->first;
    const Instant shut_at = it->second.admitted + limits_.hold;
    int fd = forget_locked(it);
    ++taken_over_;
    if (fd < 0) return;
    if (shut_at <= now) {
        // Its thread sees its socket end at its next read.
        shut(fd);
        return;
    }
    leaving_.emplace(seq, Leaving{fd, shut_at});
    if (leaving_.size() <= limits_.unproven) return;
    auto first = leaving_.begin();
    for (auto l = leaving_.begin(); l != leaving_.end(); ++l)
        if (l->second.shut_at < first->second.shut_at) first = l;
    shut(first->second.fd);
    leaving_.erase(first);
}

void RelayAdmission::shut_due_locked(Instant now) {
    for (auto it = leaving_.begin(); it != leaving_.end();) {
        if (it->second.shut_at > now) {
            ++it;
            continue;
        }
        shut(it->second.fd);
        it = leaving_.erase(it);
    }
}

void RelayAdmission::shut_due() {
    const Instant now = clock_->now();
    vq::MutexLock g(mu_);
    shut_due_locked(now);
}

std::optional<RelayAdmission::Slot> RelayAdmission::admit(const vq::net::SockAddr& source, int fd) {
    const Source key = source_of(source);
    const Source network = network_of(key);
    // A client that sent its hello with its handshake is talking already.
    const bool spoke = has_bytes(fd);
    const Instant now = clock_->now();
    uint64_t seq;
    {
        vq::MutexLock g(mu_);
        shut_due_locked(now);
        if (limits_.unproven == 0 || limits_.per_source == 0 || limits_.per_network == 0)
            return std::nullopt;
        auto held = [](const auto& counts, const Source& k) {
            auto c = counts.find(k);
            return c == counts.end() ? 0u : c->second;
        };
        auto victim = waiting_.end();
        if (held(by_source_, key) >= limits_.per_source) {
            victim = next_to_go_locked(&Waiting::source, key, now);
        } else if (held(by_network_, network) >= limits_.per_network) {
            victim = next_to_go_locked(&Waiting::network, network, now);
        } else if (waiting_.size() >= limits_.unproven) {
            victim = next_to_go_in_pool_locked(now);
        }
        if (victim != waiting_.end()) take_over_locked(victim, now);
        seq = next_seq_++;
        Waiting w{key, network, fd >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1,
                  spoke ? Progress::spoke : Progress::idle, now};
        waiting_.emplace(seq, w);
        ++by_source_[key];
        ++by_network_[network];
    }
    return Slot(shared_from_this(), seq);
}

bool RelayAdmission::prove(const Slot& slot) {
    vq::MutexLock g(mu_);
    if (proven_ >= limits_.proven) return false;
    if (auto it = waiting_.find(slot.seq_); it != waiting_.end()) {
        int fd = forget_locked(it);
        if (fd >= 0) ::close(fd);
    } else if (auto l = leaving_.find(slot.seq_); l != leaving_.end()) {
        // Taken over, but proven within its hold: a device that was in the middle of it.
        ::close(l->second.fd);
        leaving_.erase(l);
    } else {
        return false;  // taken over, and its socket shut down
    }
    ++proven_;
    return true;
}

void RelayAdmission::release(const Slot& slot) {
    vq::MutexLock g(mu_);
    if (slot.proven_) {
        --proven_;
        return;
    }
    if (auto it = waiting_.find(slot.seq_); it != waiting_.end()) {
        int fd = forget_locked(it);
        if (fd >= 0) ::close(fd);
    } else if (auto l = leaving_.find(slot.seq_); l != leaving_.end()) {
        ::close(l->second.fd);
        leaving_.erase(l);
    }
}

bool RelayAdmission::waiting(uint64_t seq) const {
    vq::MutexLock g(mu_);
    return waiting_.contains(seq);
}

void RelayAdmission::advance(uint64_t seq, Progress p) {
    vq::MutexLock g(mu_);
    if (auto it = waiting_.find(seq); it != waiting_.end())
        it->second.progress = std::max(it->second.progress, p);
}

std::optional<RelayAdmission::Progress> RelayAdmission::progress(uint64_t seq) const {
    vq::MutexLock g(mu_);
    auto it = waiting_.find(seq);
    if (it == waiting_.end()) return std::nullopt;
    return it->second.progress;
}

uint32_t RelayAdmission::proven() const {
    vq::MutexLock g(mu_);
    return proven_;
}

uint32_t RelayAdmission::unproven() const {
    vq::MutexLock g(mu_);
    return uint32_t(waiting_.size());
}

uint32_t RelayAdmission::unproven_from(const vq::net::SockAddr& source) const {
    vq::MutexLock g(mu_);
    auto it = by_source_.find(source_of(source));
    return it == by_source_.end() ? 0 : it->second;
}

uint32_t RelayAdmission::unproven_from_network(const vq::net::SockAddr& source) const {
    vq::MutexLock g(mu_);
    auto it = by_network_.find(network_of(source_of(source)));
    return it == by_network_.end() ? 0 : it->second;
}

uint64_t RelayAdmission::taken_over() const {
    vq::MutexLock g(mu_);
    return taken_over_;
}

uint32_t RelayAdmission::held_after_takeover() const {
    vq::MutexLock g(mu_);
    return uint32_t(leaving_.size());
}

ProofWait::Verdict ProofWait::check(bool registered, Instant now) {
    if (proven_) return Verdict::in;
    if (registered) {
        if (slot_ && !slot_->prove()) return Verdict::no_seat;
        proven_ = true;
        return Verdict::entered;
    }
    return now < deadline_ ? Verdict::waiting : Verdict::no_proof;
}

}  // namespace vq::wg
