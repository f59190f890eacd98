#pragma once
// The "Where the AI runs" dialog over the chat room service and the application core:
// engine, remote host, the account default host, the shared-host switches and the
// migration notice go to the service, the shared-host folder to its preference;
// installation probes run the engine table's lookup. A hook below, when set, stands in
// for the service's call (tests); the host's load line comes only through its hook.

#include <functional>

#include "ui/chat/config/config_dialog.h"

namespace vq::app {
class ChatService;
class ChatAppCore;
}  // namespace vq::app

namespace vq::chat::config {

class ServiceConfigBackend final : public ConfigBackend {
  public:
    struct Hooks {
        std::function<QCoro::Task<bool>()> claimAccountAiHost;
        std::function<std::optional<QString>()> accountAiHostLabel;
        std::function<std::optional<qint64>()> accountAiHostVid;
        std::function<QCoro::Task<>(bool)> setPublicHost;
        std::function<QCoro::Task<>(bool)> setPublicHostAllowExec;
        std::function<QCoro::Task<std::optional<QString>>()> publicHostRoot;
        std::function<QCoro::Task<>(QString)> savePublicHostRoot;
        std::function<QString()> hostLoadLine;
        // The folder dialog when unset.
        std::function<QCoro::Task<std::optional<QString>>(QWidget* parent, QString confirm)>
            pickDirectory;
        std::function<void(const QString&, int)> snack;
    };

    ServiceConfigBackend(app::ChatService& service, app::ChatAppCore& core, Hooks hooks = {});
    // The hooks of the dialog being opened (the backend outlives every dialog, so calls
    // still running when one closes finish against it).
    void setHooks(Hooks hooks) { hooks_ = std::move(hooks); }

    ConfigSnapshot snapshot() const override;
    QCoro::Task<bool> isInstalled(QString engineId) override;
    QCoro::Task<> setEngine(QString engineId, QString command) override;
    QCoro::Task<> setRemoteHost() override;
    QCoro::Task<> setRemoteHostDevice(qint64 vid, QString name, QString address,
                                      bool borrowed) override;
    std::optional<QString> takeMigrationNotice() override;
    QCoro::Task<bool> claimAccountAiHost() override;
    QCoro::Task<> setPublicHost(bool on) override;
    QCoro::Task<> setPublicHostAllowExec(bool on) override;
    QCoro::Task<std::optional<QString>> publicHostRoot() override;
    QCoro::Task<> savePublicHostRoot(QString path) override;
    QCoro::Task<std::optional<QString>> pickDirectory(QWidget* parent,
                                                      QString confirmText) override;
    void snack(const QString& text, int ms) override;

  private:
    app::ChatService& service_;
    app::ChatAppCore& core_;
    Hooks hooks_;
};

}  // namespace vq::chat::config
