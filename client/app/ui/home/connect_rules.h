#pragma once
// The one-tap connection surfaces' decisions: what a tunnel start failure tells the user,
// what the landing shows for a state, how long the wait label counts, and the wait's own
// timing (a 100 ms ticker while waiting, the label kept 5 s after a connect).

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include "ui/home/devices_backend.h"

namespace vq::app {
class AppTime;
class AppTimer;
}  // namespace vq::app

namespace vq::home {

// ---- tunnel errors

// The number after the first "os error ", none without one.
std::optional<int> vqTunnelOsErrorCode(const std::optional<QString>& error);
// Names an adapter that could not be created.
bool vqIsAdapterCreateFailure(const std::optional<QString>& error);
// "Connection failed (13)", "Network adapter creation failed (1260)".
QString vqTunnelErrorTitle(const std::optional<QString>& error);
// What to do about it; for anything but an adapter failure the error itself.
QString vqTunnelErrorHint(const std::optional<QString>& error);

// ---- the landing

struct ConnectionView {
    bool active = false;
    bool registered = false;
    bool knowsVid = false;
    TunnelPhase tunnel = TunnelPhase::notStarted;
    std::optional<QString> tunnelError;
    QString address;  // the overlay IPv4, else the adapter's; empty when none
    QString deviceName;
};
ConnectionView connectionView(const DevicesSnapshot& s);

// What a tap does.
enum class TapAction { disconnect, connect, registerDevice };
TapAction tapAction(const ConnectionView& v);

struct LandingLook {
    enum class Mark { idle, pending, active };
    enum class Tone { danger, accent, ink };
    Mark mark = Mark::idle;
    QString title;
    Tone titleTone = Tone::ink;
    QString deviceLine;
    QString hint;
    bool pending = false;
    bool error = false;
};
// A tunnel that ended in an error, or a daemon that could not be reached, reads as a
// failure with its reason; a tap's own action counts as pending until it ends.
LandingLook landingLook(const ConnectionView& v, bool busy, bool disconnecting);
// The dark ink of the landing's idle title.
inline constexpr unsigned kDarkInk = 0xFF1B2430;

// "9.9s" below ten seconds, "12s" from there ("초" in Korean).
QString waitLabel(qint64 ms);

// The landing's wait: started when it begins to wait, stopped when it stops; the ticker
// repaints every 100 ms meanwhile; after a connect the label stays 5 s.
class ConnectWait {
  public:
    ConnectWait(app::AppTime& time, QObject* context, std::function<void()> repaint);
    ~ConnectWait();
    void sync(bool waiting, bool active);
    bool shown() const { return show_; }
    // The running wait, else the last finished one, else zero.
    qint64 elapsedMs() const;
    QString label() const { return waitLabel(elapsedMs()); }
    bool ticking() const;

  private:
    app::AppTime& time_;
    QObject* context_;
    std::function<void()> repaint_;
    std::optional<qint64> start_;
    std::optional<qint64> last_;
    bool show_ = false;
    std::unique_ptr<app::AppTimer> ticker_;
    std::unique_ptr<app::AppTimer> hide_;
};

}  // namespace vq::home
