#pragma once
// The one-tap connection surfaces: the connect landing, where the logo is the button and
// shows the state by its animation (the narrow frame's first page and the "Connect"
// entry), and the drawer's connect button. Both follow the backend's notices.
//
//   auto* landing = new ConnectLanding(backend, host.time(), &host);   // host: narrow form
//   auto* button = new DrawerConnectButton(backend);

#include <QAbstractButton>
#include <QWidget>

#include <memory>

#include <qcoro/qcorotask.h>

#include "ui/home/connect_rules.h"
#include "ui/home/devices_backend.h"

namespace vq {
class DashedRing;
class LiveMark;
class SweepRing;
class VqLabel;
}  // namespace vq

namespace vq::home {

class BusyCircle;
class ConnMark;
class DaxMark;
class SectionHost;

class ConnectLanding : public QWidget {
    Q_OBJECT
  public:
    // Without a host the landing has no top bar (the wide form).
    ConnectLanding(std::shared_ptr<DevicesBackend> backend, app::AppTime& time,
                   SectionHost* host = nullptr, QWidget* parent = nullptr);
    ~ConnectLanding() override;

    // The logo's tap, public so tests tap it.
    QCoro::Task<> toggle();

    bool busy() const { return busy_; }
    const LandingLook& look() const { return look_; }
    const ConnectWait& wait() const { return wait_; }
    QAbstractButton* logo() const { return logo_; }
    QString title() const;
    QString hint() const;
    QString waitText() const;
    bool waitShown() const;
    void setNarrow(bool narrow);
    // Holds the marks still for a screenshot.
    void holdMarks();

  private:
    void onCore();
    void syncWait();
    void refresh();

    std::shared_ptr<DevicesBackend> backend_;
    app::AppTime& time_;
    SectionHost* host_;
    bool busy_ = false;
    bool disconnecting_ = false;
    LandingLook look_;
    ConnectWait wait_;
    QWidget* topBar_;
    QAbstractButton* logo_;
    DashedRing* dashed_;
    DaxMark* dax_;
    SweepRing* sweep_;
    ConnMark* conn_;
    LiveMark* live_;
    VqLabel* title_;
    VqLabel* device_;
    VqLabel* waitLabel_;
    VqLabel* hint_;
};

// The drawer's connect button: connect, disconnect or register, as the state asks.
class DrawerConnectButton : public QAbstractButton {
    Q_OBJECT
  public:
    explicit DrawerConnectButton(std::shared_ptr<DevicesBackend> backend,
                                 QWidget* parent = nullptr);
    QCoro::Task<> toggle();
    bool busy() const { return busy_; }
    bool active() const { return active_; }
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    void refresh();
    std::shared_ptr<DevicesBackend> backend_;
    bool busy_ = false;
    bool active_ = false;
    BusyCircle* circle_;
};

}  // namespace vq::home
