#include "tunnel.h"

#include <netinet/in.h>
#include <openssl/evp.h>

#include <cstring>

#include "vq/common/ip_packet.h"

namespace vq::wg::noise {
namespace {

std::span<const uint8_t> text(const char* s) {
    return {reinterpret_cast<const uint8_t*>(s), strlen(s)};
}

struct Constants {
    Hash32 chaining_key;  // HASH(construction)
    Hash32 hash;          // HASH(chaining_key || identifier)
};
const Constants& constants() {
    static const Constants c = [] {
        crypto_init();
        Constants k;
        k.chaining_key = blake2s(text(kConstruction));
        k.hash = blake2s(k.chaining_key, text(kIdentifier));
        return k;
    }();
    return c;
}

void mix_hash(Hash32& h, std::span<const uint8_t> data) {
    h = blake2s(h, data);
}

void kdf1(Hash32& ck, std::span<const uint8_t> input) {
    Hash32 out[1];
    kdf(out, 1, ck, input);
    ck = out[0];
    wipe(out);
}
void kdf2(Hash32& ck, Key32& key, std::span<const uint8_t> input) {
    Hash32 out[2];
    kdf(out, 2, ck, input);
    ck = out[0];
    key = out[1];
    wipe(out);
}
void kdf3(Hash32& ck, Hash32& tau, Key32& key, std::span<const uint8_t> input) {
    Hash32 out[3];
    kdf(out, 3, ck, input);
    ck = out[0];
    tau = out[1];
    key = out[2];
    wipe(out);
}

// TAI64N: the TAI64 label of the second, then nanoseconds, both big-endian. The
// nanoseconds are coarsened so that the timestamp does not act as a fine clock oracle.
std::array<uint8_t, 12> tai64n(vq::SysTime t) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    if (ns < 0) ns = 0;
    uint64_t secs = (uint64_t{1} << 62) + 10 + static_cast<uint64_t>(ns / 1'000'000'000);
    uint32_t nanos = static_cast<uint32_t>(ns % 1'000'000'000) & ~uint32_t{0xFFFFF};
    std::array<uint8_t, 12> out{};
    for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(secs >> (56 - 8 * i));
    for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<uint8_t>(nanos >> (24 - 8 * i));
    return out;
}

void bump(std::array<uint8_t, 12>& ts) {
    for (int i = 11; i >= 0; --i) {
        if (++ts[i] != 0) break;
    }
}

// Trims the padding a sender may add after the IP packet and tells the family.
TunnResult classify_inner(std::span<uint8_t> plain) {
    vq::IpPacketView ip(plain);
    std::optional<size_t> total = ip.stated_len();
    if (ip.v4() && *total >= ip.kV4MinHeader && *total <= plain.size())
        return TunnResult::tunnel_v4(plain.first(*total));
    if (ip.v6() && *total <= plain.size()) return TunnResult::tunnel_v6(plain.first(*total));
    return TunnResult::err(WireGuardError::InvalidPacket);
}

}  // namespace

StaticIdentity make_identity(const Key32& private_key) {
    StaticIdentity id;
    id.private_key = private_key;
    id.public_key = x25519_public_from_private(private_key);
    id.responder_hash = blake2s(constants().hash, id.public_key);
    return id;
}

StaticIdentity::~StaticIdentity() {
    wipe(private_key);
}

std::shared_ptr<const StaticIdentity> share_identity(const Key32& private_key) {
    crypto_init();
    return std::make_shared<const StaticIdentity>(make_identity(private_key));
}

StaticPair::~StaticPair() {
    wipe(static_static);
}

std::shared_ptr<const StaticPair> make_static_pair(std::shared_ptr<const StaticIdentity> local,
                                                   const Key32& peer_public) {
    auto pair = std::make_shared<StaticPair>();
    pair->static_static_ok = x25519(pair->static_static, local->private_key, peer_public);
    pair->local = std::move(local);
    pair->peer_public = peer_public;
    pair->initiation_hash = blake2s(constants().hash, peer_public);
    pair->peer_mac1_key = blake2s(text(kLabelMac1), peer_public);
    pair->peer_cookie_key = blake2s(text(kLabelCookie), peer_public);
    return pair;
}

namespace {
// The responder's first steps on an initiation, up to the decrypted static key. On
// success ck/h/e_i hold the state after the static key.
bool open_initiation_static(const StaticIdentity& local, std::span<const uint8_t> msg, Hash32& ck,
                            Hash32& h, Key32& initiator) {
    ck = constants().chaining_key;
    h = local.responder_hash;
    Key32 e_i;
    memcpy(e_i.data(), msg.data() + kInitEphemeral, 32);
    kdf1(ck, e_i);
    mix_hash(h, e_i);
    Key32 dh{}, k{};
    bool ok = x25519(dh, local.private_key, e_i);
    if (ok) {
        kdf2(ck, k, dh);
        ok = aead_open(initiator.data(), k, 0, msg.subspan(kInitStatic, 48), h);
        if (ok) mix_hash(h, msg.subspan(kInitStatic, 48));
    }
    wipe(dh);
    wipe(k);
    return ok;
}
}  // namespace

std::optional<Key32> initiation_sender(const StaticIdentity& local, std::span<const uint8_t> msg) {
    if (classify(msg) != kHandshakeInitiation) return std::nullopt;
    Hash32 mac1_key = blake2s(text(kLabelMac1), local.public_key);
    Mac16 mac1 = blake2s_mac16(mac1_key, msg.first(kInitMac1));
    if (!equal_ct(mac1.data(), msg.data() + kInitMac1, 16)) return std::nullopt;
    Hash32 ck, h;
    Key32 initiator;
    bool ok = open_initiation_static(local, msg, ck, h, initiator);
    wipe(ck);
    if (!ok) return std::nullopt;
    return initiator;
}

PreparedInitiation::~PreparedInitiation() {
    wipe(ephemeral_private);
    wipe(chaining_key);
    wipe(hash);
    wipe(key);
}

std::unique_ptr<PreparedInitiation> prepare_initiation(std::shared_ptr<const StaticPair> pair) {
    if (!pair->static_static_ok) return nullptr;
    auto p = std::make_unique<PreparedInitiation>();
    p->chaining_key = constants().chaining_key;
    p->hash = pair->initiation_hash;
    p->ephemeral_private = x25519_random_private();
    p->ephemeral_public = x25519_public_from_private(p->ephemeral_private);
    kdf1(p->chaining_key, p->ephemeral_public);
    mix_hash(p->hash, p->ephemeral_public);

    Key32 dh{};
    bool ok = x25519(dh, p->ephemeral_private, pair->peer_public);
    if (ok) {
        kdf2(p->chaining_key, p->key, dh);
        aead_seal(p->sealed_static.data(), p->key, 0, pair->local->public_key, p->hash);
        mix_hash(p->hash, p->sealed_static);
        kdf2(p->chaining_key, p->key, pair->static_static);
    }
    wipe(dh);
    if (!ok) return nullptr;
    p->pair = std::move(pair);
    return p;
}

void Tunnel::Keypair::clear() {
    wipe(send);
    wipe(recv);
    *this = Keypair{};
}

void Tunnel::InitiatorState::clear() {
    wipe(hash);
    wipe(chaining_key);
    wipe(ephemeral_private);
    *this = InitiatorState{};
}

Tunnel::Tunnel(const Key32& static_private, const Key32& peer_public,
               std::optional<Key32> preshared_key, std::optional<uint16_t> persistent_keepalive,
               uint32_t index, std::shared_ptr<RateLimiter> rate_limiter,
               std::shared_ptr<vq::Clock> clock)
    : Tunnel(make_static_pair(share_identity(static_private), peer_public), preshared_key,
             persistent_keepalive, index, std::move(rate_limiter), std::move(clock)) {}

Tunnel::Tunnel(std::shared_ptr<const StaticPair> pair, std::optional<Key32> preshared_key,
               std::optional<uint16_t> persistent_keepalive, uint32_t index,
               std::shared_ptr<RateLimiter> rate_limiter, std::shared_ptr<vq::Clock> clock)
    : clock_(std::move(clock)),
      limiter_(std::move(rate_limiter)),
      pair_(std::move(pair)),
      persistent_keepalive_(persistent_keepalive.value_or(0)),
      index_(index) {
    if (preshared_key) psk_ = *preshared_key;
    if (!limiter_) limiter_ = std::make_shared<RateLimiter>(pair_->local->public_key, 100, clock_);
    last_sent_ = clock_->now();
    // Start the handshake counter at a random point so that indices of a session that
    // replaces an earlier one with the same local index are unlikely to repeat.
    handshake_seq_ = static_cast<uint8_t>(random_uniform(256));
}

Tunnel::~Tunnel() {
    wipe_all_keys();
    wipe(psk_);
}

void Tunnel::wipe_all_keys() {
    current_.clear();
    previous_.clear();
    next_.clear();
    init_.clear();
    attempt_started_.reset();
    want_handshake_ = false;
    wipe(answered_init_);
    answered_from_ = {};
    wipe(answer_);
    have_answer_ = false;
    wipe(cookie_);
    cookie_received_.reset();
    for (auto& p : queue_) wipe(p.data(), p.size());
    queue_.clear();
}

bool Tunnel::usable(const Keypair& kp, vq::Instant now) const {
    return kp.present && now - kp.created < kRejectAfterTime &&
           kp.send_counter < kRejectAfterMessages;
}

bool Tunnel::has_current_session() const {
    return usable(current_, clock_->now());
}

uint32_t Tunnel::next_wire_index() {
    return (index_ << 8) | handshake_seq_++;
}

void Tunnel::write_macs(uint8_t* msg, size_t size, Mac16& mac1_out) {
    const size_t mac1_off = size - 32;
    const size_t mac2_off = size - 16;
    mac1_out = blake2s_mac16(pair_->peer_mac1_key, std::span<const uint8_t>(msg, mac1_off));
    memcpy(msg + mac1_off, mac1_out.data(), 16);
    if (cookie_received_ && clock_->now() - *cookie_received_ < kCookieLifetime) {
        Mac16 mac2 = blake2s_mac16(cookie_, std::span<const uint8_t>(msg, mac2_off));
        memcpy(msg + mac2_off, mac2.data(), 16);
    } else {
        memset(msg + mac2_off, 0, 16);
    }
}

void Tunnel::queue_packet(std::span<const uint8_t> packet) {
    if (packet.empty()) return;  // a keepalive needs no queueing: a handshake ends with one
    if (queue_.size() >= kMaxQueued) {
        wipe(queue_.front().data(), queue_.front().size());
        queue_.pop_front();
    }
    queue_.emplace_back(packet.begin(), packet.end());
}

// ---------------------------------------------------------------------------------
// Sending

TunnResult Tunnel::format_handshake_initiation(std::span<uint8_t> dst, bool force) {
    auto now = clock_->now();
    if (!force && init_.active && now - init_.sent_at < kRekeyTimeout) return TunnResult::done();
    return new_initiation(dst);
}

void Tunnel::offer_prepared(std::unique_ptr<PreparedInitiation> p) {
    if (p && prepared_.size() < kMaxPrepared) prepared_.push_back(std::move(p));
}

TunnResult Tunnel::new_initiation(std::span<uint8_t> dst) {
    if (dst.size() < kInitiationSize) {
        return TunnResult::err(WireGuardError::DestinationBufferTooSmall);
    }
    if (!pair_->static_static_ok) return TunnResult::err(WireGuardError::LowOrderPoint);
    auto now = clock_->now();
    if (!init_.active || !attempt_started_) attempt_started_ = now;

    std::unique_ptr<PreparedInitiation> prep;
    if (!prepared_.empty()) {
        prep = std::move(prepared_.back());
        prepared_.pop_back();
    }
    if (!prep || prep->pair != pair_) prep = prepare_initiation(pair_);
    if (!prep) return TunnResult::err(WireGuardError::LowOrderPoint);

    InitiatorState st;
    st.local_index = next_wire_index();
    st.chaining_key = prep->chaining_key;
    st.hash = prep->hash;
    st.ephemeral_private = prep->ephemeral_private;
    Key32 k = prep->key;

    uint8_t* m = dst.data();
    memset(m, 0, kInitiationSize);
    m[0] = kHandshakeInitiation;
    store_le32(m + kInitSender, st.local_index);
    memcpy(m + kInitEphemeral, prep->ephemeral_public.data(), 32);
    memcpy(m + kInitStatic, prep->sealed_static.data(), prep->sealed_static.size());
    prep.reset();

    auto ts = tai64n(clock_->system_now());
    // Never repeat or go back, even when the wall clock does.
    if (memcmp(ts.data(), last_sent_timestamp_.data(), 12) <= 0) {
        ts = last_sent_timestamp_;
        bump(ts);
    }
    last_sent_timestamp_ = ts;
    aead_seal(m + kInitTimestamp, k, 0, ts, st.hash);
    mix_hash(st.hash, std::span<const uint8_t>(m + kInitTimestamp, 28));
    wipe(k);

    write_macs(m, kInitiationSize, st.mac1);
    st.sent_at = now;
    st.active = true;
    init_.clear();
    init_ = st;
    st.clear();
    retry_jitter_ms_ = random_uniform(kRekeyJitterMs);
    last_sent_ = now;
    keepalive_due_.reset();
    return TunnResult::network(dst.first(kInitiationSize));
}

void seal_deferred(const DeferredSeal& d) {
    aead_seal(d.payload, d.key, d.counter, std::span<const uint8_t>(d.payload, d.len), {});
}

TunnResult Tunnel::seal_data(Keypair& kp, std::span<const uint8_t> packet, std::span<uint8_t> dst) {
    const size_t n = packet.size() + kTransportOverhead;
    if (dst.size() < n) return TunnResult::err(WireGuardError::DestinationBufferTooSmall);
    auto now = batch_now_ ? *batch_now_ : clock_->now();
    uint64_t counter = kp.send_counter++;
    uint8_t* m = dst.data();
    // The payload may alias dst (in-place use): move it first, then write the header.
    if (!packet.empty() && packet.data() != m + kTransportHeaderSize) {
        memmove(m + kTransportHeaderSize, packet.data(), packet.size());
    }
    m[0] = kTransportData;
    m[1] = m[2] = m[3] = 0;
    store_le32(m + kDataReceiver, kp.remote_index);
    store_le64(m + kDataCounter, counter);
    if (defer_)
        defer_->push_back(DeferredSeal{kp.send, counter, m + kTransportHeaderSize, packet.size()});
    else
        aead_seal(m + kTransportHeaderSize, kp.send, counter,
                  std::span<const uint8_t>(m + kTransportHeaderSize, packet.size()), {});

    last_sent_ = now;
    keepalive_due_.reset();
    if (!packet.empty() && !new_handshake_due_) {
        new_handshake_due_ = now + kKeepaliveTimeout + kRekeyTimeout;
    }
    if (kp.initiator &&
        (now - kp.created >= kRekeyAfterTime || kp.send_counter >= kRekeyAfterMessages)) {
        want_handshake_ = true;
    }
    return TunnResult::network(dst.first(n));
}

TunnResult Tunnel::encapsulate(std::span<const uint8_t> packet, std::span<uint8_t> dst) {
    auto now = clock_->now();
    if (usable(current_, now)) return seal_data(current_, packet, dst);

    queue_packet(packet);
    // Keys we answered a moment ago become usable with the peer's first message.
    if (next_.present && now - next_.created < kRekeyTimeout) return TunnResult::done();
    if (init_.active && now - init_.sent_at < kRekeyTimeout) return TunnResult::done();
    return new_initiation(dst);
}

TunnResult Tunnel::seal_current(std::span<const uint8_t> packet, std::span<uint8_t> dst) {
    if (!usable(current_, batch_now_ ? *batch_now_ : clock_->now())) return TunnResult::done();
    return seal_data(current_, packet, dst);
}

TunnResult Tunnel::dequeue_packet(std::span<uint8_t> dst) {
    auto now = clock_->now();
    if (queue_.empty() || !usable(current_, now)) return TunnResult::done();
    if (dst.size() < queue_.front().size() + kTransportOverhead) {
        return TunnResult::err(WireGuardError::DestinationBufferTooSmall);
    }
    std::vector<uint8_t> p = std::move(queue_.front());
    queue_.pop_front();
    auto r = seal_data(current_, p, dst);
    wipe(p.data(), p.size());
    return r;
}

// After a completed handshake as initiator: the peer may use the new keys only once
// it has heard on them, so send the oldest queued packet or else a keepalive.
TunnResult Tunnel::after_handshake_send(std::span<uint8_t> dst) {
    if (!queue_.empty() && dst.size() >= queue_.front().size() + kTransportOverhead) {
        return dequeue_packet(dst);
    }
    return seal_data(current_, {}, dst);
}

TunnResult Tunnel::update_timers(std::span<uint8_t> dst, bool may_initiate) {
    auto now = clock_->now();

    // Keys past the reject limit can never be used again: wipe them now.
    for (Keypair* kp : {&current_, &previous_, &next_}) {
        if (kp->present && now - kp->created >= kRejectAfterTime) kp->clear();
    }
    if (last_key_derived_ && now - *last_key_derived_ >= kZeroKeysAfter) {
        wipe_all_keys();
        last_key_derived_.reset();
        return TunnResult::done();
    }

    if (init_.active) {
        if (attempt_started_ && now - *attempt_started_ >= kRekeyAttemptTime) {
            // Give up: the peer is gone. What was waiting for it goes too.
            init_.clear();
            attempt_started_.reset();
            want_handshake_ = false;
            new_handshake_due_.reset();
            for (auto& p : queue_) wipe(p.data(), p.size());
            queue_.clear();
            return TunnResult::done();
        }
        if (now - init_.sent_at >= kRekeyTimeout + std::chrono::milliseconds(retry_jitter_ms_)) {
            return may_initiate ? new_initiation(dst) : TunnResult::done();
        }
    } else if (want_handshake_ || (new_handshake_due_ && now >= *new_handshake_due_)) {
        if (!may_initiate) return TunnResult::done();
        want_handshake_ = false;
        new_handshake_due_.reset();
        return new_initiation(dst);
    }

    if (keepalive_due_ && now >= *keepalive_due_) {
        keepalive_due_.reset();
        if (usable(current_, now)) return seal_data(current_, {}, dst);
    }

    if (persistent_keepalive_ > 0 &&
        now - last_sent_ >= std::chrono::seconds(persistent_keepalive_)) {
        if (usable(current_, now)) return seal_data(current_, {}, dst);
        if (!init_.active) return may_initiate ? new_initiation(dst) : TunnResult::done();
    }
    return TunnResult::done();
}

// ---------------------------------------------------------------------------------
// Receiving

TunnResult Tunnel::decapsulate(const sockaddr* src, std::span<const uint8_t> datagram,
                               std::span<uint8_t> dst) {
    // An empty datagram proves nothing about its sender; it is not accepted, so that it
    // cannot make a peer count as heard from.
    if (datagram.empty()) return TunnResult::err(WireGuardError::UnexpectedPacket);
    if (datagram.size() >= 4 && datagram[0] >= 1 && datagram[0] <= 4 && !classify(datagram)) {
        return TunnResult::err(WireGuardError::IncorrectPacketLength);
    }
    auto type = classify(datagram);
    if (!type) return TunnResult::err(WireGuardError::WrongPacketType);
    switch (*type) {
        case kHandshakeInitiation:
            return handle_initiation(src, datagram, dst);
        case kHandshakeResponse:
            return handle_response(src, datagram, dst);
        case kCookieReply:
            return handle_cookie_reply(datagram);
        case kTransportData:
            return handle_data(datagram, dst);
    }
    return TunnResult::err(WireGuardError::WrongPacketType);
}

Tunnel::Origin Tunnel::Origin::of(const sockaddr* src) {
    Origin o;
    if (!src) return o;
    if (src->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(src);
        o.family = AF_INET;
        memcpy(o.address.data(), &in->sin_addr, 4);
        o.port = in->sin_port;
    } else if (src->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(src);
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
            // One sender, whichever of our sockets it reached.
            o.family = AF_INET;
            memcpy(o.address.data(), in6->sin6_addr.s6_addr + 12, 4);
            o.port = in6->sin6_port;
            return o;
        }
        o.family = AF_INET6;
        memcpy(o.address.data(), &in6->sin6_addr, 16);
        o.port = in6->sin6_port;
        o.flow = in6->sin6_flowinfo;
        o.scope = in6->sin6_scope_id;
    } else {
        o.family = src->sa_family;
    }
    return o;
}

TunnResult Tunnel::handle_initiation(const sockaddr* src, std::span<const uint8_t> msg,
                                     std::span<uint8_t> dst) {
    if (dst.size() < kResponseSize) {
        return TunnResult::err(WireGuardError::DestinationBufferTooSmall);
    }
    auto v = limiter_->verify_handshake(msg, src, dst);
    if (v.kind != TunnResult::Kind::Done) return v;  // bad mac1, or a cookie reply to send

    Mac16 mac1;
    memcpy(mac1.data(), msg.data() + kInitMac1, 16);
    // Another tunnel of this key already found out whose initiation this is.
    if (auto known = limiter_->known_initiator(mac1); known && !(*known == pair_->peer_public)) {
        return TunnResult::err(WireGuardError::WrongKey);
    }

    // The same initiation again (the initiator resends it while unanswered).
    if (have_answer_ && memcmp(answered_init_.data(), msg.data(), kInitMac2) == 0) {
        // A copy from elsewhere is no resend of the initiator's: it proves nothing about
        // where the peer is, and our answer must not go there. Not logged: an initiator
        // that sends to several of our addresses at once makes such copies too.
        if (!(Origin::of(src) == answered_from_))
            return TunnResult::err(WireGuardError::UnexpectedPacket);
        if (next_.present && next_.local_index == load_le32(answer_.data() + kRespSender)) {
            memcpy(dst.data(), answer_.data(), kResponseSize);
            last_sent_ = clock_->now();
            return TunnResult::network(dst.first(kResponseSize));
        }
        return TunnResult::err(WireGuardError::WrongTai64nTimestamp);
    }

    Hash32 ck, h;
    Key32 s_i{};
    if (!open_initiation_static(*pair_->local, msg, ck, h, s_i)) {
        wipe(ck);
        return TunnResult::err(WireGuardError::InvalidAeadTag);
    }
    limiter_->remember_initiator(mac1, s_i);
    if (!equal_ct(s_i.data(), pair_->peer_public.data(), 32)) {
        wipe(ck);
        return TunnResult::err(WireGuardError::WrongKey);
    }
    if (!pair_->static_static_ok) {
        wipe(ck);
        return TunnResult::err(WireGuardError::LowOrderPoint);
    }
    Key32 k{};
    kdf2(ck, k, pair_->static_static);
    std::array<uint8_t, 12> ts{};
    bool ok = aead_open(ts.data(), k, 0, msg.subspan(kInitTimestamp, 28), h);
    if (!ok) {
        wipe(ck);
        wipe(k);
        return TunnResult::err(WireGuardError::InvalidAeadTag);
    }
    if (memcmp(ts.data(), last_peer_timestamp_.data(), 12) <= 0) {
        wipe(ck);
        wipe(k);
        return TunnResult::err(WireGuardError::WrongTai64nTimestamp);
    }
    mix_hash(h, msg.subspan(kInitTimestamp, 28));

    // Authenticated and fresh: from here on the state changes.
    auto now = clock_->now();
    last_peer_timestamp_ = ts;
    Key32 e_i;
    memcpy(e_i.data(), msg.data() + kInitEphemeral, 32);

    uint8_t* m = dst.data();
    memset(m, 0, kResponseSize);
    m[0] = kHandshakeResponse;
    uint32_t local_index = next_wire_index();
    uint32_t remote_index = load_le32(msg.data() + kInitSender);
    store_le32(m + kRespSender, local_index);
    store_le32(m + kRespReceiver, remote_index);
    Key32 e_r = x25519_random_private();
    Key32 e_r_pub = x25519_public_from_private(e_r);
    memcpy(m + kRespEphemeral, e_r_pub.data(), 32);
    kdf1(ck, e_r_pub);
    mix_hash(h, e_r_pub);
    Key32 dh{};
    bool dh_ok = x25519(dh, e_r, e_i);
    if (dh_ok) kdf1(ck, dh);
    dh_ok = dh_ok && x25519(dh, e_r, s_i);
    if (!dh_ok) {
        wipe(ck);
        wipe(k);
        wipe(e_r);
        wipe(dh);
        return TunnResult::err(WireGuardError::LowOrderPoint);
    }
    kdf1(ck, dh);
    Hash32 tau;
    kdf3(ck, tau, k, psk_);
    mix_hash(h, tau);
    aead_seal(m + kRespEmpty, k, 0, {}, h);
    mix_hash(h, std::span<const uint8_t>(m + kRespEmpty, 16));
    Mac16 resp_mac1;
    write_macs(m, kResponseSize, resp_mac1);

    Key32 t1{}, t2{};
    Hash32 tmp = ck;
    kdf2(tmp, t2, {});  // tmp = first output, t2 = second
    t1 = tmp;

    next_.clear();
    next_.present = true;
    next_.recv = t1;
    next_.send = t2;
    next_.local_index = local_index;
    next_.remote_index = remote_index;
    next_.created = now;
    next_.initiator = false;
    last_key_derived_ = now;

    memcpy(answered_init_.data(), msg.data(), kInitMac2);
    answered_from_ = Origin::of(src);
    memcpy(answer_.data(), m, kResponseSize);
    have_answer_ = true;
    last_response_mac1_ = resp_mac1;
    last_response_index_ = local_index;
    last_sent_ = now;
    keepalive_due_.reset();
    new_handshake_due_.reset();

    wipe(ck);
    wipe(h);
    wipe(k);
    wipe(e_r);
    wipe(dh);
    wipe(tau);
    wipe(t1);
    wipe(t2);
    wipe(tmp);
    return TunnResult::network(dst.first(kResponseSize));
}

TunnResult Tunnel::handle_response(const sockaddr* src, std::span<const uint8_t> msg,
                                   std::span<uint8_t> dst) {
    uint32_t receiver = load_le32(msg.data() + kRespReceiver);
    if (!owns_wire_index(receiver)) return TunnResult::err(WireGuardError::WrongIndex);
    if (!init_.active || receiver != init_.local_index) {
        return TunnResult::err(WireGuardError::UnexpectedPacket);
    }
    auto v = limiter_->verify_handshake(msg, src, dst);
    if (v.kind != TunnResult::Kind::Done) return v;

    Hash32 ck = init_.chaining_key;
    Hash32 h = init_.hash;
    Key32 e_r;
    memcpy(e_r.data(), msg.data() + kRespEphemeral, 32);
    kdf1(ck, e_r);
    mix_hash(h, e_r);
    Key32 dh{}, k{};
    bool ok = x25519(dh, init_.ephemeral_private, e_r);
    if (ok) kdf1(ck, dh);
    ok = ok && x25519(dh, pair_->local->private_key, e_r);
    Hash32 tau{};
    if (ok) {
        kdf1(ck, dh);
        kdf3(ck, tau, k, psk_);
        mix_hash(h, tau);
        uint8_t empty[1];
        ok = aead_open(empty, k, 0, msg.subspan(kRespEmpty, 16), h);
    }
    wipe(dh);
    wipe(k);
    wipe(tau);
    wipe(h);
    if (!ok) {
        wipe(ck);
        return TunnResult::err(WireGuardError::InvalidAeadTag);
    }

    auto now = clock_->now();
    Key32 t2{};
    Hash32 t1 = ck;
    kdf2(t1, t2, {});
    wipe(ck);

    // The keys we answered in a simultaneous handshake are older than these.
    if (next_.present) {
        previous_.clear();
        previous_ = next_;
        next_ = Keypair{};
        current_.clear();
    } else {
        previous_.clear();
        previous_ = current_;
        current_ = Keypair{};
    }
    current_.present = true;
    current_.send = t1;
    current_.recv = t2;
    current_.local_index = init_.local_index;
    current_.remote_index = load_le32(msg.data() + kRespSender);
    current_.created = now;
    current_.initiator = true;
    wipe(t1);
    wipe(t2);

    init_.clear();
    attempt_started_.reset();
    want_handshake_ = false;
    last_key_derived_ = now;
    new_handshake_due_.reset();
    return after_handshake_send(dst);
}

TunnResult Tunnel::handle_cookie_reply(std::span<const uint8_t> msg) {
    uint32_t receiver = load_le32(msg.data() + kCookieReceiver);
    if (!owns_wire_index(receiver)) return TunnResult::err(WireGuardError::WrongIndex);
    const Mac16* mac1 = nullptr;
    if (init_.active && receiver == init_.local_index) {
        mac1 = &init_.mac1;
    } else if (have_answer_ && receiver == last_response_index_) {
        mac1 = &last_response_mac1_;
    } else {
        return TunnResult::err(WireGuardError::UnexpectedPacket);
    }
    std::array<uint8_t, 24> nonce;
    memcpy(nonce.data(), msg.data() + kCookieNonce, 24);
    Mac16 cookie;
    if (!xaead_open(cookie.data(), pair_->peer_cookie_key, nonce, msg.subspan(kCookieSealed, 32),
                    *mac1)) {
        return TunnResult::err(WireGuardError::InvalidAeadTag);
    }
    cookie_ = cookie;
    cookie_received_ = clock_->now();
    wipe(cookie);
    return TunnResult::done();
}

Tunnel::Keypair* Tunnel::keypair_for(uint32_t wire_index) {
    for (Keypair* kp : {&current_, &next_, &previous_}) {
        if (kp->present && kp->local_index == wire_index) return kp;
    }
    return nullptr;
}

const Tunnel::Keypair* Tunnel::keypair_for(uint32_t wire_index) const {
    return const_cast<Tunnel*>(this)->keypair_for(wire_index);
}

TunnResult Tunnel::check_data(std::span<const uint8_t> msg, const Keypair*& kp) const {
    uint32_t receiver = load_le32(msg.data() + kDataReceiver);
    if (!owns_wire_index(receiver)) return TunnResult::err(WireGuardError::WrongIndex);
    kp = keypair_for(receiver);
    if (!kp) return TunnResult::err(WireGuardError::NoCurrentSession);
    if (receive_now() - kp->created >= kRejectAfterTime) {
        return TunnResult::err(WireGuardError::ConnectionExpired);
    }
    uint64_t counter = load_le64(msg.data() + kDataCounter);
    if (!kp->replay.check(counter)) {
        return TunnResult::err(kp->replay.too_old(counter) || counter >= kRejectAfterMessages
                                   ? WireGuardError::InvalidCounter
                                   : WireGuardError::DuplicateCounter);
    }
    return TunnResult::done();
}

TunnResult Tunnel::handle_data(std::span<const uint8_t> msg, std::span<uint8_t> dst) {
    const Keypair* checked = nullptr;
    if (auto r = check_data(msg, checked); r.kind != TunnResult::Kind::Done) return r;
    Keypair* kp = const_cast<Keypair*>(checked);
    uint64_t counter = load_le64(msg.data() + kDataCounter);
    const size_t plain_len = msg.size() - kTransportOverhead;
    if (dst.size() < plain_len) return TunnResult::err(WireGuardError::DestinationBufferTooSmall);
    if (!aead_open(dst.data(), kp->recv, counter, msg.subspan(kTransportHeaderSize), {})) {
        return TunnResult::err(WireGuardError::InvalidAeadTag);
    }
    return accept_data(kp, counter, plain_len, dst);
}

TunnResult Tunnel::begin_open(std::span<const uint8_t> msg, uint8_t* plain, DeferredOpen& d) const {
    if (classify(msg) != kTransportData) return TunnResult::err(WireGuardError::WrongPacketType);
    const Keypair* kp = nullptr;
    if (auto r = check_data(msg, kp); r.kind != TunnResult::Kind::Done) return r;
    d.key = kp->recv;
    d.receiver = kp->local_index;
    d.counter = load_le64(msg.data() + kDataCounter);
    d.sealed = msg.data() + kTransportHeaderSize;
    d.sealed_len = msg.size() - kTransportHeaderSize;
    d.plain = plain;
    d.opened = false;
    return TunnResult::done();
}

void open_deferred(DeferredOpen& d) {
    d.opened =
        aead_open(d.plain, d.key, d.counter, std::span<const uint8_t>(d.sealed, d.sealed_len), {});
}

TunnResult Tunnel::finish_open(const DeferredOpen& d, std::span<uint8_t> dst) {
    Keypair* kp = keypair_for(d.receiver);
    if (!kp || !equal_ct(kp->recv.data(), d.key.data(), d.key.size()))
        return TunnResult::err(WireGuardError::NoCurrentSession);
    if (receive_now() - kp->created >= kRejectAfterTime) {
        return TunnResult::err(WireGuardError::ConnectionExpired);
    }
    // Checked again: a duplicate opened in the same batch as its original passed the
    // first check, and the original has marked the window since.
    if (!kp->replay.check(d.counter)) {
        return TunnResult::err(kp->replay.too_old(d.counter) || d.counter >= kRejectAfterMessages
                                   ? WireGuardError::InvalidCounter
                                   : WireGuardError::DuplicateCounter);
    }
    if (!d.opened) return TunnResult::err(WireGuardError::InvalidAeadTag);
    const size_t plain_len = d.sealed_len - kTagLen;
    if (dst.data() != d.plain || dst.size() < plain_len)
        return TunnResult::err(WireGuardError::DestinationBufferTooSmall);
    return accept_data(kp, d.counter, plain_len, dst);
}

TunnResult Tunnel::accept_data(Keypair* kp, uint64_t counter, size_t plain_len,
                               std::span<uint8_t> dst) {
    auto now = receive_now();
    kp->replay.mark(counter);

    if (kp == &next_) {
        // The initiator's first message on the keys we answered: they are confirmed.
        previous_.clear();
        previous_ = current_;
        current_ = next_;
        next_ = Keypair{};
        kp = &current_;
    }
    new_handshake_due_.reset();
    if (kp->initiator && !kp->rekey_on_receive_asked &&
        now - kp->created >= kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout) {
        kp->rekey_on_receive_asked = true;
        want_handshake_ = true;
    }

    if (plain_len == 0) {
        // A keepalive. If it just confirmed keys while packets wait, send one now.
        if (!queue_.empty() && usable(current_, now) &&
            dst.size() >= queue_.front().size() + kTransportOverhead) {
            return dequeue_packet(dst);
        }
        return TunnResult::done();
    }
    if (!keepalive_due_) keepalive_due_ = now + kKeepaliveTimeout;
    return classify_inner(dst.first(plain_len));
}

// ---------------------------------------------------------------------------------

Hash32 Tunnel::state_fingerprint() const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_blake2s256(), nullptr);
    auto put = [&](const void* p, size_t n) { EVP_DigestUpdate(ctx, p, n); };
    auto put_v = [&](const auto& v) { put(&v, sizeof(v)); };
    auto put_t = [&](vq::Instant t) { put_v(t.time_since_epoch().count()); };
    auto put_ot = [&](const std::optional<vq::Instant>& t) {
        put_v(t.has_value());
        if (t) put_t(*t);
    };
    auto put_kp = [&](const Keypair& k) {
        put_v(k.present);
        put(k.send.data(), 32);
        put(k.recv.data(), 32);
        put_v(k.local_index);
        put_v(k.remote_index);
        put_v(k.send_counter);
        put_v(k.replay);
        put_t(k.created);
        put_v(k.initiator);
        put_v(k.rekey_on_receive_asked);
    };
    put_kp(current_);
    put_kp(previous_);
    put_kp(next_);
    put_v(init_.active);
    put_v(init_.local_index);
    put(init_.hash.data(), 32);
    put(init_.chaining_key.data(), 32);
    put(init_.ephemeral_private.data(), 32);
    put_t(init_.sent_at);
    put(init_.mac1.data(), 16);
    put_ot(attempt_started_);
    put_v(retry_jitter_ms_);
    put_v(want_handshake_);
    put_v(handshake_seq_);
    put(last_peer_timestamp_.data(), 12);
    put(last_sent_timestamp_.data(), 12);
    put(answered_init_.data(), answered_init_.size());
    put_v(answered_from_.family);
    put(answered_from_.address.data(), answered_from_.address.size());
    put_v(answered_from_.port);
    put_v(answered_from_.flow);
    put_v(answered_from_.scope);
    put(answer_.data(), answer_.size());
    put_v(have_answer_);
    put(last_response_mac1_.data(), 16);
    put_v(last_response_index_);
    put(cookie_.data(), 16);
    put_ot(cookie_received_);
    put_ot(keepalive_due_);
    put_ot(new_handshake_due_);
    put_t(last_sent_);
    put_ot(last_key_derived_);
    put_v(queue_.size());
    for (auto& p : queue_) put(p.data(), p.size());
    Hash32 out{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, out.data(), &len);
    EVP_MD_CTX_free(ctx);
    return out;
}

}  // namespace vq::wg::noise
