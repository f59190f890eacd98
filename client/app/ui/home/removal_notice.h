#pragma once
// Telling the user once that another host removed them from rooms: a dialog listing the
// rooms, and on OK the rooms leave this device's list, each drop logged.
//
//   RemovalAnnouncer announcer(shell, backend, time, [] { return blankPaneShown; });
//   connect(backend, &HomeBackend::changed, &announcer, &RemovalAnnouncer::maybeAnnounce);
//
// At most one notice is open: rooms removed meanwhile are announced after it. A room whose
// drop fails is logged and the others still go; the next change tries it again.

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "ui/home/home_backend.h"
#include "ui/vq_dialog.h"

namespace vq::app {
class AppTime;
}

namespace vq::home {

class RemovalNoticeDialog : public VqDialog {
    Q_OBJECT
  public:
    RemovalNoticeDialog(QWidget* parent, const QList<HomeThread>& rooms,
                        const std::optional<QString>& otherRoomTitle, qint64 nowMs);
    // Every text of the notice, top to bottom (tests).
    QStringList texts() const;
};

class RemovalAnnouncer : public QObject {
    Q_OBJECT
  public:
    RemovalAnnouncer(QWidget* host, std::shared_ptr<HomeBackend> backend, app::AppTime& time,
                     std::function<bool()> blankPaneShown);

    bool announcing() const { return announcing_; }

  public slots:
    // Schedules a notice after the current frame when removed rooms wait and none is open.
    void maybeAnnounce();

  signals:
    // The notice's rooms were dropped (tests).
    void announced();

  private:
    QCoro::Task<> announce();

    QPointer<QWidget> host_;
    std::shared_ptr<HomeBackend> backend_;
    app::AppTime& time_;
    std::function<bool()> blankPaneShown_;
    bool announcing_ = false;
};

}  // namespace vq::home
