#pragma once
// "Where the AI runs": this device with one of the command-line engines, another of the
// user's own devices, or a shared host of another account; on "This device" also the
// account's default AI host and this device's shared-host settings. Reads a plain
// snapshot and acts through ConfigBackend, which the app implements over the chat
// service and the application state (a fake in tests). Late results never touch a
// closed dialog.
//
//   auto* d = new ChatConfigDialog(backend, window);
//   d->setAttribute(Qt::WA_DeleteOnClose);
//   d->open();

#include <QList>
#include <QMap>
#include <QString>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "ui/chat/config/config_rules.h"
#include "ui/vq_dialog.h"

class QLineEdit;
class QVBoxLayout;

namespace vq::chat::config {

struct ConfigSnapshot {
    qint64 myVid = 0;
    QList<ConfigDevice> devices;
    std::optional<qint64> remoteHostVid;
    bool remoteHostAddress = false;
    QString aiEngine = QStringLiteral("claude");
    QString customCommand;
    bool publicHost = false;
    bool publicHostAllowExec = false;
    QString hostLoadLine;
    std::optional<QString> accountAiHostLabel;
    std::optional<qint64> accountAiHostVid;
};

class ConfigBackend {
  public:
    virtual ~ConfigBackend() = default;
    virtual ConfigSnapshot snapshot() const = 0;
    virtual QCoro::Task<bool> isInstalled(QString engineId) = 0;
    virtual QCoro::Task<> setEngine(QString engineId, QString command) = 0;
    virtual QCoro::Task<> setRemoteHost() = 0;  // none
    virtual QCoro::Task<> setRemoteHostDevice(qint64 vid, QString name, QString address,
                                              bool borrowed) = 0;
    // The notice of chats moved to the new host; cleared by the call.
    virtual std::optional<QString> takeMigrationNotice() = 0;
    virtual QCoro::Task<bool> claimAccountAiHost() = 0;
    virtual QCoro::Task<> setPublicHost(bool on) = 0;
    virtual QCoro::Task<> setPublicHostAllowExec(bool on) = 0;
    virtual QCoro::Task<std::optional<QString>> publicHostRoot() = 0;
    virtual QCoro::Task<> savePublicHostRoot(QString path) = 0;
    // A folder picked in a dialog over `parent` (it goes with `parent`); none when
    // cancelled.
    virtual QCoro::Task<std::optional<QString>> pickDirectory(QWidget* parent,
                                                              QString confirmText) = 0;
    virtual void snack(const QString& text, int ms) = 0;
};

// The engines offered, in order.
QStringList offeredEngines();

class ChatConfigDialog : public VqDialog {
    Q_OBJECT
  public:
    ChatConfigDialog(ConfigBackend& backend, QWidget* parent);
    ~ChatConfigDialog() override;

    HostTab tab() const { return tab_; }
    void setTab(HostTab tab);
    std::optional<qint64> picked() const { return hostVid_; }
    void pick(qint64 vid);
    QString engineId() const { return engineId_; }
    void setEngineId(const QString& id);
    bool applyEnabled() const;
    const QMap<QString, bool>& installed() const { return installed_; }
    QString customCommand() const;
    // The engine item's text, with " (not installed)" when the probe said so.
    QString engineItemText(const QString& id) const;
    QCoro::Task<> apply();
    void showCommandHelp();
    QCoro::Task<> claim();
    // "Change" of the shared-host folder: a folder picked over the dialog is saved.
    QCoro::Task<> changeRoot();

  private:
    QCoro::Task<> probe();
    QCoro::Task<> loadRoot();
    void rebuild();
    QWidget* thisDeviceSection();
    QWidget* deviceSection();
    QWidget* sharedHostSettings();

    ConfigBackend& backend_;
    ConfigSnapshot snap_;
    HostTab tab_;
    QString engineId_;
    QLineEdit* customCmd_ = nullptr;
    QString customText_;
    std::optional<qint64> hostVid_;
    QMap<QString, bool> installed_;
    bool claiming_ = false;
    std::optional<QString> root_;
    bool rootLoaded_ = false;
    QWidget* body_ = nullptr;
    QVBoxLayout* bodyLayout_ = nullptr;
    QPushButton* applyButton_ = nullptr;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace vq::chat::config
