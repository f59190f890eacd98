#include "ui/chat/config/service_config_backend.h"

#include "ai/engine/ai_engine.h"
#include "chat/chat_seams.h"
#include "chat/chat_service.h"
#include "chat/folders/root_prefs.h"
#include "ui/folder_picker.h"

namespace vq::chat::config {

ServiceConfigBackend::ServiceConfigBackend(app::ChatService& service, app::ChatAppCore& core,
                                           Hooks hooks)
    : service_(service), core_(core), hooks_(std::move(hooks)) {}

ConfigSnapshot ServiceConfigBackend::snapshot() const {
    ConfigSnapshot s;
    s.myVid = core_.vid().value_or(0);
    s.devices = configDevices(core_.devices());
    const app::ChatConfig& c = service_.config();
    s.remoteHostVid = c.remoteHostVid;
    s.remoteHostAddress = c.remoteHost.has_value();
    s.aiEngine = c.aiEngine;
    s.customCommand = c.customAiCommand;
    s.publicHost = c.publicHost;
    s.publicHostAllowExec = c.publicHostAllowExec;
    if (hooks_.hostLoadLine) s.hostLoadLine = hooks_.hostLoadLine();
    s.accountAiHostLabel =
        hooks_.accountAiHostLabel ? hooks_.accountAiHostLabel() : service_.accountAiHostLabel();
    s.accountAiHostVid =
        hooks_.accountAiHostVid ? hooks_.accountAiHostVid() : service_.accountAiHostVid();
    return s;
}

QCoro::Task<bool> ServiceConfigBackend::isInstalled(QString engineId) {
    // The table answers claude for an id it does not know: ask only for its own ids.
    for (const auto& spec : app::AiEngineSpec::all()) {
        if (spec.id == engineId) co_return co_await spec.isInstalled();
    }
    co_return false;
}

QCoro::Task<> ServiceConfigBackend::setEngine(QString engineId, QString command) {
    co_await service_.setEngine(engineId, command);
}

QCoro::Task<> ServiceConfigBackend::setRemoteHost() {
    co_await service_.setRemoteHost();
}

QCoro::Task<> ServiceConfigBackend::setRemoteHostDevice(qint64 vid, QString name, QString address,
                                                        bool borrowed) {
    co_await service_.setRemoteHostDevice(vid, name, address, borrowed);
}

std::optional<QString> ServiceConfigBackend::takeMigrationNotice() {
    std::optional<QString> notice = service_.migrationNotice();
    if (notice) service_.clearMigrationNotice();
    return notice;
}

QCoro::Task<bool> ServiceConfigBackend::claimAccountAiHost() {
    if (!hooks_.claimAccountAiHost) co_return co_await service_.claimAccountAiHost();
    co_return co_await hooks_.claimAccountAiHost();
}

QCoro::Task<> ServiceConfigBackend::setPublicHost(bool on) {
    if (hooks_.setPublicHost)
        co_await hooks_.setPublicHost(on);
    else
        co_await service_.setPublicHost(on);
}

QCoro::Task<> ServiceConfigBackend::setPublicHostAllowExec(bool on) {
    if (hooks_.setPublicHostAllowExec)
        co_await hooks_.setPublicHostAllowExec(on);
    else
        co_await service_.setPublicHostAllowExec(on);
}

QCoro::Task<std::optional<QString>> ServiceConfigBackend::publicHostRoot() {
    if (!hooks_.publicHostRoot) {
        const QString root = service_.publicHostRoot().current();
        co_return root.isEmpty() ? std::nullopt : std::optional<QString>(root);
    }
    co_return co_await hooks_.publicHostRoot();
}

QCoro::Task<> ServiceConfigBackend::savePublicHostRoot(QString path) {
    if (hooks_.savePublicHostRoot)
        co_await hooks_.savePublicHostRoot(path);
    else
        service_.publicHostRoot().save(path);
}

QCoro::Task<std::optional<QString>> ServiceConfigBackend::pickDirectory(QWidget* parent,
                                                                        QString confirmText) {
    if (hooks_.pickDirectory) return hooks_.pickDirectory(parent, std::move(confirmText));
    return askForFolder(parent, {std::move(confirmText)});
}

void ServiceConfigBackend::snack(const QString& text, int ms) {
    if (hooks_.snack) hooks_.snack(text, ms);
}

}  // namespace vq::chat::config
