#pragma once
// The neighbours of a chat service on a gallery page: an application core of account 42
// (by default "me@example.test" on "studio-mac", with the device list a page gives it),
// an AI that answers nothing, and the pane's view of the core.

#include <optional>

#include "chat/chat_seams.h"
#include "chat/chat_service.h"
#include "i18n/tr.h"
#include "ui/chat/service_pane_backend.h"

namespace gallery {

class GalleryCore final : public vq::app::ChatAppCore {
  public:
    explicit GalleryCore(QString email = QStringLiteral("me@example.test"))
        : email_(std::move(email)) {}
    std::optional<qint64> vid() const override { return 5; }
    std::optional<qint64> accountId() const override { return 42; }
    QString email() const override { return email_; }
    QString hostname() const override { return QStringLiteral("studio-mac"); }
    std::optional<vq::app::coordinator::RemoteDevice> ownDevice() const override { return own; }
    QList<vq::app::coordinator::RemoteDevice> devices() const override { return others; }
    vq::AppLang language() const override { return vq::currentLang(); }
    void log(const QString&) override {}
    QCoro::Task<> talkRoomDeleted(QString) override { co_return; }
    QCoro::Task<bool> releaseRoomInviteGrant(qint64, qint64, QString) override { co_return true; }

    // This device as the account's list gives it (its grants to other accounts' devices),
    // and the list's other devices.
    std::optional<vq::app::coordinator::RemoteDevice> own;
    QList<vq::app::coordinator::RemoteDevice> others;

  private:
    QString email_;
};

class GalleryAiPort final : public vq::app::ChatAiPort {
  public:
    QCoro::Task<> runTurn(vq::app::TurnRooms&, vq::app::TurnRequest) override { co_return; }
    void dropResident(vq::app::TurnRooms&, const QString&, bool) override {}
    void dropAllResident(bool) override {}
    void cancelAllAiQueries() override {}
    void dropAllSessions() override {}
    void startJobWatchers(vq::app::TurnRooms&) override {}
    QString lowMemoryNotice() const override { return {}; }
};

class GalleryPaneCore final : public vq::chat::PaneAppCore {
  public:
    explicit GalleryPaneCore(QString email = QStringLiteral("me@example.test"))
        : email_(std::move(email)) {}
    std::optional<qint64> accountId() const override { return 42; }
    std::optional<qint64> vid() const override { return 7; }
    QString meshAddress() const override { return {}; }
    QString email() const override { return email_; }
    void log(const QString&) override {}

  private:
    QString email_;
};

}  // namespace gallery
