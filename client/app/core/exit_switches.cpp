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
    const std::optional<QString> before = state.registration().errorMessage;
    co_await state.setShareAsExitNode(on);
    // The daemon's refusal lands in the state's message only.
    const std::optional<QString>& after = state.registration().errorMessage;
    if (after && after != before) throw std::runtime_error(after->toStdString());
}

}  // namespace vq::app
