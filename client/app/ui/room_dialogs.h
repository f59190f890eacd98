#pragma once
// Dialogs and pickers a screen opened for one room go when that room does. A room can
// be deleted while one of them is open (from another device of the account, or by its
// host), and an answer given afterwards would land on a room that is no longer there,
// or blame what was chosen for it.
//
//   RoomDialogs dialogs(this);                     // one per screen, a child of it
//   dialogs.track(roomId, dialog);                 // a dialog opened for the room
//   auto pick = askForFolder(dialogs.anchor(roomId), {...});   // a picker over its anchor
//   // whenever the screen's rooms change:
//   dialogs.closeGone([&](const QString& id) { return backend.hasRoom(id); });
//   // after the wait (it ended with Rejected, or with nothing picked):
//   if (!backend.hasRoom(roomId)) snack(vq::tr(kit_texts::kRoomGone));
//
// A tracked dialog of a gone room is rejected; a picker opened over the room's anchor
// is rejected and goes with the anchor. Either way the wait for it ends as a cancel does.

#include <QDialog>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>

namespace vq {

class RoomDialogs : public QObject {
    Q_OBJECT
  public:
    explicit RoomDialogs(QWidget* owner);

    void track(const QString& roomId, QDialog* dialog);
    // A hidden widget of the owner to open a picker of the room over: whatever is opened
    // over it goes when the room does.
    QWidget* anchor(const QString& roomId);
    // Closes what is open for the rooms `exists` no longer has; how many it closed.
    int closeGone(const std::function<bool(const QString&)>& exists);
    // Dialogs and pickers open now (tests).
    int openCount() const;

  private:
    struct Tracked {
        QString roomId;
        QPointer<QDialog> dialog;
    };
    QWidget* owner_;
    QList<Tracked> dialogs_;
    QMap<QString, QPointer<QWidget>> anchors_;
};

}  // namespace vq
