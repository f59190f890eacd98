#include "wireguard/data_plane/state.h"

#include <cstring>

namespace vq::wg {

size_t Key32Hash::operator()(const Key32& k) const noexcept {
    size_t h;
    std::memcpy(&h, k.data(), sizeof h);
    return h;
}

void PeersGroup::index_keys() {
    by_key.clear();
    for (const auto& [vid, peer] : table) by_key[peer.public_key] = vid;
}

PeerSession* PeersGroup::find_key(const Key32& key) {
    // The table is filled in one place that indexes it afterwards; an index of another
    // size, or one that names a session of another key, is out of date.
    if (by_key.size() != table.size()) index_keys();
    for (int pass = 0; pass < 2; ++pass) {
        auto it = by_key.find(key);
        if (it == by_key.end()) return nullptr;
        auto t = table.find(it->second);
        if (t != table.end() && t->second.public_key == key) return &t->second;
        index_keys();
    }
    return nullptr;
}

std::optional<RelayLink> RelayGroup::link_copy() const {
    std::lock_guard g(mu);
    return link;
}

void RelayGroup::push_event(RelayEvent event) {
    std::lock_guard g(mu);
    if (events.size() >= kRelayEventCap) events.pop_front();
    events.push_back(event);
}

DataPlaneState::DataPlaneState(Setup s)
    : id(std::move(s.identity)),
      settings(std::move(s.settings)),
      tun(std::move(s.tun)),
      socket(std::move(s.socket)),
      router(std::move(s.router)),
      log_line(s.log ? std::move(s.log) : LogFn([](const std::string&) {})),
      clock(s.clock ? std::move(s.clock) : vq::SystemClock::shared()) {}

Result<void> DataPlaneState::start_thread(const std::string& name, std::function<void()> body) {
    auto r = threads.start(name, std::move(body), [log = log_line, name](const std::string& what) {
        log(vq::panic_line(name, what));
    });
    if (!r)
        return vq::fail(r.error().kind, "thread '" + name + "' could not start: " + r.error().text);
    return {};
}

}  // namespace vq::wg
