#include "wireguard/data_plane/state.h"

namespace vq::wg {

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
