#include "core/exit_switches.h"

#include <stdexcept>

#include "core/app_state.h"

namespace vq::app {

QCoro::Task<> setVpnModeOrThrow(MacosAppState& state, std::optional<qint64> exitVid) {
    co_await state.setVpnMode(exitVid);
    // An exit that cannot relay leaves VPN mode off with the reason in the state's
    // message instead of failing the call.
    if (exitVid && state.tunnel().vpnExitVid != exitVid)
        throw std::runtime_error(
            state.registration().errorMessage.value_or(QString()).toStdString());
}

QCoro::Task<> setShareAsExitNodeOrThrow(MacosAppState& state, bool on) {
    // Not told by a change of the state's message: a refusal in the words of the one
    // before leaves it as it was.
    auto switching = state.switchExitGate(on);
    const std::optional<QString> refusal = co_await std::move(switching);
    if (refusal) throw std::runtime_error(refusal->toStdString());
}

}  // namespace vq::app
