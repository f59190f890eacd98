#pragma once
// The VPN-mode and exit-gate switches for the screens that say a refusal in a toast (the
// devices view, the tray menu). The application state keeps the daemon's refusal of an
// exit or of the gate role in its error message and leaves the call successful; these
// fail with that message instead:
//
//   try { co_await setVpnModeOrThrow(state, vid); }
//   catch (const std::exception& e) { toast(e.what()); }
#include <optional>

#include <qcoro/qcorotask.h>

namespace vq::app {

class MacosAppState;

QCoro::Task<> setVpnModeOrThrow(MacosAppState& state, std::optional<qint64> exitVid);
QCoro::Task<> setShareAsExitNodeOrThrow(MacosAppState& state, bool on);

}  // namespace vq::app
