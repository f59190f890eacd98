#pragma once
// A room panel backend held in memory: the gallery's pictures and the widget tests use
// it, and it records every call. Presence answers and invite codes come from its fields.

#include <QStringList>

#include "ui/chat/room_panel/panel_backend.h"

namespace vq::chat::panel {

class MemoryPanelBackend : public PanelBackend {
    Q_OBJECT
  public:
    PanelSnapshot snap;
    QStringList deletedRooms;  // every other room is there
    QMap<qint64, QString> presenceAnswer;
    QList<InviteView> invites;
    QList<InviteView> toIssue;  // what createRoomInvite hands out, in order
    std::optional<QString> failCreate;
    std::optional<QString> pickedDir;
    // The folder dialog itself answers instead of pickedDir.
    bool realPicker = false;
    std::optional<QString> preparedFolder;
    int migration = 0;
    bool removeMemberResult = true;
    bool openResult = true;
    QStringList calls;
    QStringList copied;
    QStringList logLines;
    // addRoomBot throws this text (a host that refuses the bot).
    std::optional<QString> failAddBot;
    QList<QUrl> opened;
    int presenceFetches = 0;
    int creates = 0;
    // A call that is held until release() (the double-click case).
    bool holdCreate = false;

    PanelSnapshot snapshot() const override { return snap; }
    bool hasRoom(const QString& roomId) const override { return !deletedRooms.contains(roomId); }
    QString humanAiLabel(const QString& email) const override {
        return email.section(QLatin1Char('@'), 0, 0) + QStringLiteral("'s AI");
    }
    QString shortDisplayName(const QString& email) const override {
        return email.section(QLatin1Char('@'), 0, 0);
    }
    QString botDisplayName(const QString& owner, const QString& device) const override {
        return owner.isEmpty()
                   ? device
                   : shortDisplayName(owner) + QStringLiteral("(") + device + QStringLiteral(")");
    }
    QCoro::Task<QMap<qint64, QString>> fetchRoomPresence(qint64, QString,
                                                         QList<qint64> vids) override;
    QCoro::Task<> addRoomBot(QString roomId, PanelBot bot) override;
    QCoro::Task<> removeRoomBot(QString roomId, qint64 vid) override;
    QCoro::Task<> noteBotChange(QString roomId, QString actor, QString label, bool added) override;
    QCoro::Task<> attachGuestBot(QString roomId) override;
    QCoro::Task<> detachGuestBot(QString roomId) override;
    QCoro::Task<> relayGuestRoomCall(QString roomId, QString method, QString path,
                                     QJsonObject body) override;
    QCoro::Task<> selectThread(QString roomId) override;
    QCoro::Task<bool> removeRoomMember(QString roomId, QString email) override;
    void log(const QString& line) override { logLines.append(line); }
    void stop(const QString& roomId) override { calls.append(QStringLiteral("stop ") + roomId); }
    QCoro::Task<std::optional<QString>> prepareRoomFolderUnder(QString roomId,
                                                               QString dir) override;
    QCoro::Task<int> roomMigrationPreview(QString roomId, QString folder) override;
    QCoro::Task<int> setRoomFolder(QString roomId, QString folder, bool move) override;
    QCoro::Task<QList<InviteView>> fetchRoomInvites(QString roomId) override;
    QCoro::Task<InviteView> createRoomInvite(QString roomId) override;
    QCoro::Task<> revokeInvite(QString roomId, QString code) override;
    QCoro::Task<std::optional<QString>> pickDirectory(QWidget* parent,
                                                      QString confirmText) override;
    bool openUrl(const QUrl& url) override {
        opened.append(url);
        return openResult;
    }
    void copyText(const QString& text) override { copied.append(text); }

    void release() { emit released(); }

  signals:
    void released();
};

}  // namespace vq::chat::panel
