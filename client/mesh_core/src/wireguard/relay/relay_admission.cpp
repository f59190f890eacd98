#include "wireguard/relay/relay_admission.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string_view>

namespace vq::wg {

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

std::shared_ptr<RelayAdmission> RelayAdmission::create(RelayAdmissionLimits limits) {
    return std::shared_ptr<RelayAdmission>(new RelayAdmission(limits));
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

void RelayAdmission::forget_locked(std::map<uint64_t, Waiting>::iterator it) {
    auto drop = [](auto& counts, const Source& key) {
        auto c = counts.find(key);
        if (c != counts.end() && --c->second == 0) counts.erase(c);
    };
    drop(by_source_, it->second.source);
    drop(by_network_, it->second.network);
    if (it->second.fd >= 0) ::close(it->second.fd);
    waiting_.erase(it);
}

std::optional<RelayAdmission::Slot> RelayAdmission::admit(const vq::net::SockAddr& source, int fd) {
    const Source key = source_of(source);
    const Source network = network_of(key);
    uint64_t seq;
    {
        std::lock_guard g(mu_);
        if (limits_.unproven == 0) return std::nullopt;
        auto from = by_source_.find(key);
        if (from != by_source_.end() && from->second >= limits_.per_source) return std::nullopt;
        auto net = by_network_.find(network);
        if (net != by_network_.end() && net->second >= limits_.per_network) return std::nullopt;
        if (waiting_.size() >= limits_.unproven) {
            // The longest waiter of the network that holds the most seats goes (its thread
            // sees its socket end at its next read): a flood from a few networks takes
            // its own seats over, never those of a device that came alone.
            uint32_t most = 0;
            for (const auto& [n, count] : by_network_) most = std::max(most, count);
            auto victim = waiting_.begin();
            while (victim != waiting_.end() && by_network_[victim->second.network] != most)
                ++victim;
            if (victim == waiting_.end()) victim = waiting_.begin();
            if (victim->second.fd >= 0) ::shutdown(victim->second.fd, SHUT_RDWR);
            forget_locked(victim);
            ++taken_over_;
        }
        seq = next_seq_++;
        Waiting w{key, network, fd >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1};
        waiting_.emplace(seq, w);
        ++by_source_[key];
        ++by_network_[network];
    }
    return Slot(shared_from_this(), seq);
}

bool RelayAdmission::prove(const Slot& slot) {
    std::lock_guard g(mu_);
    auto it = waiting_.find(slot.seq_);
    if (it == waiting_.end()) return false;  // taken over
    if (proven_ >= limits_.proven) return false;
    ++proven_;
    forget_locked(it);
    return true;
}

void RelayAdmission::release(const Slot& slot) {
    std::lock_guard g(mu_);
    if (slot.proven_) {
        --proven_;
        return;
    }
    if (auto it = waiting_.find(slot.seq_); it != waiting_.end()) forget_locked(it);
}

bool RelayAdmission::waiting(uint64_t seq) const {
    std::lock_guard g(mu_);
    return waiting_.contains(seq);
}

uint32_t RelayAdmission::proven() const {
    std::lock_guard g(mu_);
    return proven_;
}

uint32_t RelayAdmission::unproven() const {
    std::lock_guard g(mu_);
    return uint32_t(waiting_.size());
}

uint32_t RelayAdmission::unproven_from(const vq::net::SockAddr& source) const {
    std::lock_guard g(mu_);
    auto it = by_source_.find(source_of(source));
    return it == by_source_.end() ? 0 : it->second;
}

uint32_t RelayAdmission::unproven_from_network(const vq::net::SockAddr& source) const {
    std::lock_guard g(mu_);
    auto it = by_network_.find(network_of(source_of(source)));
    return it == by_network_.end() ? 0 : it->second;
}

uint64_t RelayAdmission::taken_over() const {
    std::lock_guard g(mu_);
    return taken_over_;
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
