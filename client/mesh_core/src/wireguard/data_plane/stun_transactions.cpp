#include "wireguard/data_plane/stun_transactions.h"

#include <algorithm>

namespace vq::wg {

void StunTransactions::prune(Instant now) {
    while (!pending_.empty() && now - pending_.front().second >= kKeep) pending_.pop_front();
}

void StunTransactions::note_sent(const Id& id, Instant now) {
    prune(now);
    if (pending_.size() >= kMaxOutstanding) pending_.pop_front();
    pending_.emplace_back(id, now);
}

bool StunTransactions::take(const Id& id, Instant now) {
    prune(now);
    auto it = std::find_if(pending_.begin(), pending_.end(),
                           [&](const auto& e) { return e.first == id; });
    if (it == pending_.end()) return false;
    pending_.erase(it);
    return true;
}

}  // namespace vq::wg
