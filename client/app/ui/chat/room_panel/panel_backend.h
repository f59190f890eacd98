#pragma once
// What the room panel, its participant sheet and the invite sheet need of the rest of
// the app: a plain snapshot of the current room and the account, and the operations
// their controls call. The app implements it over the chat service, the coordination
// client and the application state; tests and the gallery use a memory backend.

#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QWidget>

#include <optional>

#include <qcoro/qcorotask.h>

#include "ui/chat/room_panel/panel_rules.h"

namespace vq::chat::panel {

struct PanelRoom {
    QString id;
    QString title;
    QString folder;
    QStringList members;       // e-mails
    QStringList displayNames;  // the members' short names, duplicates numbered
    QList<PanelBot> bots;
    int membersN = -1;
    bool guestRemoved = false;
    bool hostOnlyInvite = false;
    bool projectRoom = true;
    bool guestRoom = false;  // joined as a guest of another host
    bool hostDown = false;
    // The guest room's host answered that it serves the room no more (or removed this
    // member: then guestRemoved too).
    bool hostNotServing = false;
    qint64 hostLastReachedSecs = 0;
    qint64 roomHostVid = 0;
    QString roomHostName;
    std::optional<QString> webShareUrl;
    QList<PanelLiveMark> live;
    bool queryPending = false;
    qint64 lastQuerySecs = 0;
    bool threadBusy = false;

    // A guest room whose host removed this member or serves it no more: nothing of it
    // that needs the host is offered.
    bool hostRefuses() const { return guestRoom && (guestRemoved || hostNotServing); }
};

struct PanelSnapshot {
    std::optional<PanelRoom> room;
    qint64 myVid = 0;
    QString email;
    QString deviceName;
    std::optional<qint64> accountId;
    QList<OwnDevice> devices;  // the account's device list
    bool isClient = false;
    bool hostMemberDirUnreachable = false;
    qint64 mainAiVid = 0;  // this device's chat host, else this device
};

struct InviteView {
    QString code;
    qint64 expiresAt = 0;  // seconds
    bool central = true;
    QString link;
};

class PanelBackend : public QObject {
    Q_OBJECT
  public:
    using QObject::QObject;
    virtual PanelSnapshot snapshot() const = 0;
    // Whether the room is still on this device (not deleted since it was shown).
    virtual bool hasRoom(const QString& roomId) const = 0;
    virtual QString humanAiLabel(const QString& email) const = 0;
    virtual QString shortDisplayName(const QString& email) const = 0;
    virtual QString botDisplayName(const QString& owner, const QString& device) const = 0;

    // vid → "online", "offline" or "unknown"; empty when it cannot answer.
    virtual QCoro::Task<QMap<qint64, QString>> fetchRoomPresence(qint64 accountId, QString roomId,
                                                                 QList<qint64> vids) = 0;
    // Each throws with a text on failure.
    virtual QCoro::Task<> addRoomBot(QString roomId, PanelBot bot) = 0;
    virtual QCoro::Task<> removeRoomBot(QString roomId, qint64 vid) = 0;
    virtual QCoro::Task<> noteBotChange(QString roomId, QString actor, QString label,
                                        bool added) = 0;
    virtual QCoro::Task<> attachGuestBot(QString roomId) = 0;
    virtual QCoro::Task<> detachGuestBot(QString roomId) = 0;
    virtual QCoro::Task<> relayGuestRoomCall(QString roomId, QString method, QString path,
                                             QJsonObject body) = 0;
    virtual QCoro::Task<> selectThread(QString roomId) = 0;
    virtual QCoro::Task<bool> removeRoomMember(QString roomId, QString email) = 0;
    virtual void stop(const QString& roomId) = 0;

    virtual QCoro::Task<std::optional<QString>> prepareRoomFolderUnder(QString roomId,
                                                                       QString dir) = 0;
    virtual QCoro::Task<int> roomMigrationPreview(QString roomId, QString folder) = 0;
    virtual QCoro::Task<int> setRoomFolder(QString roomId, QString folder, bool move) = 0;

    virtual QCoro::Task<QList<InviteView>> fetchRoomInvites(QString roomId) = 0;
    virtual QCoro::Task<InviteView> createRoomInvite(QString roomId) = 0;
    virtual QCoro::Task<> revokeInvite(QString roomId, QString code) = 0;

    // A folder picked in a dialog over `parent` (it goes with `parent`); none when
    // cancelled.
    virtual QCoro::Task<std::optional<QString>> pickDirectory(QWidget* parent,
                                                              QString confirmText) = 0;
    virtual bool openUrl(const QUrl& url) = 0;
    virtual void copyText(const QString& text) = 0;
    // A line for the app's log: what the panel tried and why it failed.
    virtual void log(const QString& line) = 0;

  signals:
    void changed();
};

}  // namespace vq::chat::panel
