#include "ui/cloud/cloud_shots.h"

#include <QDir>
#include <QGuiApplication>
#include <QVBoxLayout>
#include <QWidget>

#include <functional>
#include <memory>

#include "core/app_state.h"
#include "ui/cloud/app_cloud_backend.h"
#include "ui/cloud/backup_query.h"
#include "ui/cloud/backup_section.h"
#include "ui/cloud/mount_list.h"
#include "ui/cloud/received_backups_view.h"
#include "ui/cloud/share_folder_widgets.h"
#include "ui/cloud/share_section.h"
#include "ui/home/shell_nav.h"
#include "ui/shot.h"
#include "ui/snack_host.h"
#include "util/app_time.h"

namespace vq::app::cloud {

namespace {

// Lets the loop run until `ready` holds, at most `limitMs`.
QCoro::Task<bool> settleUntil(std::function<bool()> ready, qint64 limitMs) {
    for (qint64 waited = 0; !ready(); waited += 100) {
        if (waited >= limitMs) co_return false;
        co_await AppTime::system().sleep(100);
    }
    co_return true;
}

bool save(QWidget* window, const QString& file, QStringList* written) {
    const QImage image = vq::shot(window, QString(), window->size());
    if (image.isNull() || !image.save(file)) return false;
    written->append(file);
    return true;
}

}  // namespace

QCoro::Task<QStringList> renderCloudShots(MacosAppState& state, const ChatService& chat,
                                          service_client::ServiceClient& daemon, QString dir) {
    QStringList written;
    if (!QDir().mkpath(dir)) co_return written;
    const std::function<bool()> known = [&state] {
        return state.tunnel().tunnelState == TunnelState::active &&
               !state.devices().devices.isEmpty();
    };
    co_await settleUntil(known, 90'000);
    // My Cloud is the section shown.
    ShellSection shown;
    shown.set(kMyCloudSection);
    AppCloudBackend::Parts parts;
    parts.alwaysActive = true;
    auto backend = std::make_shared<AppCloudBackend>(state, chat, daemon, shown, std::move(parts));

    {
        QWidget window;
        window.resize(1180, 1000);
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        auto* page = new ShareSection(backend);
        layout->addWidget(page);
        SnackHost::install(&window);
        window.show();
        const std::function<bool()> read = [page] {
            bool stats = true;
            for (HostFolderCard* c : page->cards()) stats &= c->stats().has_value();
            return page->receivedBackups()->loaded() && page->mountList()->passes() > 0 && stats;
        };
        co_await settleUntil(read, 30'000);
        save(&window, QDir(dir).filePath(QStringLiteral("mycloud.png")), &written);
    }
    {
        QWidget window;
        window.resize(1180, 900);
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        auto* screen =
            new BackupDesktopSection(std::shared_ptr<BackupBackend>(backend, backend.get()));
        layout->addWidget(screen);
        SnackHost::install(&window);
        window.show();
        const std::function<bool()> read = [screen] {
            return screen->refreshes() > 0 && screen->query()->rows().has_value();
        };
        co_await settleUntil(read, 20'000);
        save(&window, QDir(dir).filePath(QStringLiteral("backup.png")), &written);
    }
    co_return written;
}

}  // namespace vq::app::cloud
