#pragma once
// STUN requests that the data plane sent without waiting for the answer (the periodic
// refresh), so that the receive path takes only an answer to a request of ours: same
// transaction id, from the server it was sent to, within a short window (RFC 5389).
#include <algorithm>
#include <chrono>
#include <vector>

#include "ice/stun.h"
#include "vq/common/clock.h"
#include "vq/common/sockaddr.h"

namespace vq::wg {

struct StunTransaction {
    vq::ice::TransactionId id{};
    vq::net::SockAddr server;  // in the plain form the receive path sees sources in
    Instant sent{};
};

// How long an unanswered request stays acceptable.
inline constexpr Duration kStunTransactionWindow = std::chrono::seconds(10);
// A bound on the list whatever happens to the clock.
inline constexpr size_t kStunTransactionCap = 64;

// Records a request just sent; drops the ones past the window. Caller holds the lock.
inline void note_stun_transaction(std::vector<StunTransaction>& pending,
                                  const vq::ice::TransactionId& id, const vq::net::SockAddr& server,
                                  Instant now) {
    std::erase_if(pending,
                  [&](const StunTransaction& t) { return now - t.sent > kStunTransactionWindow; });
    if (pending.size() >= kStunTransactionCap) pending.erase(pending.begin());
    pending.push_back(StunTransaction{id, server, now});
}

// Takes the request that an answer with `id` from `from` answers; false when there is
// none (unknown id, another server, or too old). Caller holds the lock.
inline bool take_stun_transaction(std::vector<StunTransaction>& pending,
                                  const vq::ice::TransactionId& id, const vq::net::SockAddr& from,
                                  Instant now) {
    auto it = std::find_if(pending.begin(), pending.end(), [&](const StunTransaction& t) {
        return t.id == id && t.server == from && now - t.sent <= kStunTransactionWindow;
    });
    if (it == pending.end()) return false;
    pending.erase(it);
    return true;
}

}  // namespace vq::wg
