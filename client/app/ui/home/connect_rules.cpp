#include "ui/home/connect_rules.h"

#include <QRegularExpression>

#include "ui/home/devices_texts.h"
#include "util/app_time.h"

namespace vq::home {

namespace dt = devices_texts;

// ---- tunnel errors

std::optional<int> vqTunnelOsErrorCode(const std::optional<QString>& error) {
    if (!error) return std::nullopt;
    static const QRegularExpression pattern(QStringLiteral("os error (\\d+)"));
    const QRegularExpressionMatch m = pattern.match(*error);
    if (!m.hasMatch()) return std::nullopt;
    bool ok = false;
    const int code = m.captured(1).toInt(&ok);
    return ok ? std::optional<int>(code) : std::nullopt;
}

bool vqIsAdapterCreateFailure(const std::optional<QString>& error) {
    return error && (error->contains(QLatin1String("Failed to create adapter")) ||
                     error->contains(QLatin1String("adapter error")));
}

QString vqTunnelErrorTitle(const std::optional<QString>& error) {
    const std::optional<int> code = vqTunnelOsErrorCode(error);
    const QString suffix = code ? QStringLiteral(" (%1)").arg(*code) : QString();
    return vq::tr(vqIsAdapterCreateFailure(error) ? dt::kAdapterFailed : dt::kConnectionFailed) +
           suffix;
}

QString vqTunnelErrorHint(const std::optional<QString>& error) {
    if (vqIsAdapterCreateFailure(error)) {
        switch (vqTunnelOsErrorCode(error).value_or(-1)) {
            case 1260:
                return vq::tr(dt::kHint1260);
            case 5:
                return vq::tr(dt::kHint5);
            case 183:
                return vq::tr(dt::kHint183);
            default:
                return vq::tr(dt::kHintAdapter);
        }
    }
    if (error) return *error;
    return vq::tr(dt::kCauseUnknown);
}

// ---- the landing

ConnectionView connectionView(const DevicesSnapshot& s) {
    ConnectionView v;
    v.active = s.tunnel == TunnelPhase::active;
    v.registered = s.registration == RegPhase::registered;
    v.knowsVid = s.vid.has_value();
    v.tunnel = s.tunnel;
    v.tunnelError = s.tunnelError;
    v.address = !s.overlayIpv4.isEmpty() ? s.overlayIpv4 : s.tunnelAddress;
    v.deviceName = s.deviceName;
    return v;
}

TapAction tapAction(const ConnectionView& v) {
    if (v.active) return TapAction::disconnect;
    if (v.registered || v.knowsVid) return TapAction::connect;
    return TapAction::registerDevice;
}

LandingLook landingLook(const ConnectionView& v, bool busy, bool disconnecting) {
    LandingLook look;
    look.pending = busy || v.tunnel == TunnelPhase::starting;
    look.error =
        !busy && (v.tunnel == TunnelPhase::error || v.tunnel == TunnelPhase::serviceNotRunning);
    if (look.pending)
        look.mark = LandingLook::Mark::pending;
    else if (v.active)
        look.mark = LandingLook::Mark::active;

    if (look.error) {
        look.title = vqTunnelErrorTitle(v.tunnelError);
        look.titleTone = LandingLook::Tone::danger;
    } else if (look.pending) {
        look.title = vq::tr(disconnecting ? dt::kDisconnecting : dt::kConnecting);
        look.titleTone = LandingLook::Tone::accent;
    } else if (v.active) {
        look.title = vq::tr(dt::kConnected);
        look.titleTone = LandingLook::Tone::accent;
    } else {
        look.title = vq::tr(dt::kDisconnected);
    }

    look.deviceLine = v.deviceName;
    if (v.active && !v.address.isEmpty()) look.deviceLine += QStringLiteral("  ·  ") + v.address;

    if (look.error)
        look.hint = vqTunnelErrorHint(v.tunnelError);
    else
        look.hint = vq::tr(v.active ? dt::kHintDisconnect : dt::kHintConnect);
    return look;
}

QString waitLabel(qint64 ms) {
    const QString figure =
        ms < 10'000 ? QString::number(double(ms) / 1000.0, 'f', 1) : QString::number(ms / 1000);
    return figure + vq::tr(dt::kSecondsSuffix);
}

// ---- the wait

ConnectWait::ConnectWait(app::AppTime& time, QObject* context, std::function<void()> repaint)
    : time_(time), context_(context), repaint_(std::move(repaint)) {}

ConnectWait::~ConnectWait() = default;

void ConnectWait::sync(bool waiting, bool active) {
    if (waiting && !start_) {
        hide_.reset();
        start_ = time_.monotonicMs();
        last_.reset();
        show_ = true;
        ticker_ = time_.every(100, context_, [this] { repaint_(); });
    } else if (!waiting && start_) {
        last_ = time_.monotonicMs() - *start_;
        start_.reset();
        ticker_.reset();
        if (active) {
            hide_ = time_.after(5000, context_, [this] {
                show_ = false;
                repaint_();
            });
        } else {
            show_ = false;
        }
    }
}

qint64 ConnectWait::elapsedMs() const {
    if (last_) return *last_;
    if (start_) return time_.monotonicMs() - *start_;
    return 0;
}

bool ConnectWait::ticking() const {
    return ticker_ && ticker_->isActive();
}

}  // namespace vq::home
