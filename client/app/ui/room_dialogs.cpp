#include "ui/room_dialogs.h"

namespace vq {

RoomDialogs::RoomDialogs(QWidget* owner) : QObject(owner), owner_(owner) {}

void RoomDialogs::track(const QString& roomId, QDialog* dialog) {
    dialogs_.removeIf([](const Tracked& t) { return !t.dialog; });
    dialogs_.append({roomId, dialog});
}

QWidget* RoomDialogs::anchor(const QString& roomId) {
    QPointer<QWidget>& a = anchors_[roomId];
    if (!a) {
        a = new QWidget(owner_);
        a->setObjectName(QStringLiteral("roomDialogs"));
        a->hide();
    }
    return a;
}

int RoomDialogs::closeGone(const std::function<bool(const QString&)>& exists) {
    QStringList gone;
    auto isGone = [&](const QString& roomId) {
        if (gone.contains(roomId)) return true;
        if (exists(roomId)) return false;
        gone.append(roomId);
        return true;
    };
    // Taken out first: a dialog's end may open the next dialog of a flow, for a room
    // that is still there.
    QList<QPointer<QDialog>> closing;
    dialogs_.removeIf([&](const Tracked& t) {
        if (!t.dialog) return true;
        if (!isGone(t.roomId)) return false;
        closing.append(t.dialog);
        return true;
    });
    QList<QPointer<QWidget>> anchors;
    for (auto it = anchors_.begin(); it != anchors_.end();) {
        if (!it.value() || isGone(it.key())) {
            if (it.value()) anchors.append(it.value());
            it = anchors_.erase(it);
        } else {
            ++it;
        }
    }
    int closed = 0;
    for (const QPointer<QDialog>& d : closing) {
        if (!d) continue;
        closed += d->isVisible();
        d->reject();
    }
    for (const QPointer<QWidget>& a : anchors) {
        if (!a) continue;
        // Answered as cancelled and off the screen now; deleted from the loop, as a picker
        // may be inside a call of its own.
        for (QDialog* d : a->findChildren<QDialog*>()) {
            if (!d->isVisible()) continue;
            ++closed;
            d->reject();
        }
        a->deleteLater();
    }
    return closed;
}

int RoomDialogs::openCount() const {
    int n = 0;
    for (const Tracked& t : dialogs_) n += t.dialog && t.dialog->isVisible();
    for (const QPointer<QWidget>& a : anchors_)
        if (a)
            for (QDialog* d : a->findChildren<QDialog*>()) n += d->isVisible();
    return n;
}

}  // namespace vq
