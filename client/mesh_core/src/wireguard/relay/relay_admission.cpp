#include "wireguard/relay/relay_admission.h"

#include <cstring>
#include <string_view>

namespace vq::wg {

RelayAdmission::Slot::Slot(Slot&& other) noexcept
    : owner_(std::move(other.owner_)), source_(other.source_), proven_(other.proven_) {}

RelayAdmission::Slot::~Slot() {
    if (owner_) owner_->release(*this);
}

bool RelayAdmission::Slot::prove() {
    if (proven_) return true;
    if (!owner_ || !owner_->prove(*this)) return false;
    proven_ = true;
    return true;
}

std::shared_ptr<RelayAdmission> RelayAdmission::create(RelayAdmissionLimits limits) {
    return std::shared_ptr<RelayAdmission>(new RelayAdmission(limits));
}

size_t RelayAdmission::SourceHash::operator()(const Slot::Source& s) const {
    return std::hash<std::string_view>()(
        std::string_view(reinterpret_cast<const char*>(s.data()), s.size()));
}

// An IPv4 source and its IPv4-mapped IPv6 form are one source.
RelayAdmission::Slot::Source RelayAdmission::source_of(const vq::net::SockAddr& a) {
    Slot::Source s{};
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

std::optional<RelayAdmission::Slot> RelayAdmission::admit(const vq::net::SockAddr& source) {
    Slot::Source key = source_of(source);
    {
        std::lock_guard g(mu_);
        if (unproven_ >= limits_.unproven) return std::nullopt;
        uint32_t& from = by_source_[key];
        if (from >= limits_.per_source) return std::nullopt;
        ++from;
        ++unproven_;
    }
    return Slot(shared_from_this(), key);
}

bool RelayAdmission::prove(const Slot& slot) {
    std::lock_guard g(mu_);
    if (proven_ >= limits_.proven) return false;
    ++proven_;
    --unproven_;
    auto it = by_source_.find(slot.source_);
    if (it != by_source_.end() && --it->second == 0) by_source_.erase(it);
    return true;
}

void RelayAdmission::release(const Slot& slot) {
    std::lock_guard g(mu_);
    if (slot.proven_) {
        --proven_;
        return;
    }
    --unproven_;
    auto it = by_source_.find(slot.source_);
    if (it != by_source_.end() && --it->second == 0) by_source_.erase(it);
}

uint32_t RelayAdmission::proven() const {
    std::lock_guard g(mu_);
    return proven_;
}

uint32_t RelayAdmission::unproven() const {
    std::lock_guard g(mu_);
    return unproven_;
}

uint32_t RelayAdmission::unproven_from(const vq::net::SockAddr& source) const {
    std::lock_guard g(mu_);
    auto it = by_source_.find(source_of(source));
    return it == by_source_.end() ? 0 : it->second;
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
