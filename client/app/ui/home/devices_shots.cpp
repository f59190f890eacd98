#include "ui/home/devices_shots.h"

#include <QCoreApplication>
#include <QDir>
#include <QTimer>
#include <QVBoxLayout>

#include "ui/home/devices_section.h"
#include "ui/snack_host.h"
#include "ui/vq_theme.h"

namespace vq::home {

namespace {
constexpr int kWidth = 1280;
constexpr int kHeight = 900;
}  // namespace

DevicesShots::DevicesShots(std::shared_ptr<DevicesBackend> backend, QString dir,
                           std::function<void(const QString&)> written, QObject* parent)
    : QObject(parent),
      backend_(std::move(backend)),
      dir_(std::move(dir)),
      written_(std::move(written)),
      window_(std::make_unique<QWidget>()) {
    installVqFontSubstitutions();
    QDir().mkpath(dir_);
    window_->setAttribute(Qt::WA_DontShowOnScreen);
    window_->resize(kWidth, kHeight);
    window_->setAutoFillBackground(true);
    QPalette pal = window_->palette();
    pal.setColor(QPalette::Window, VqColors::background());
    window_->setPalette(pal);
    auto* col = new QVBoxLayout(window_.get());
    col->setContentsMargins(0, 0, 0, 0);
    view_ = new DevicesSection(backend_);
    col->addWidget(view_);
    SnackHost::install(window_.get());
    window_->show();
    connect(backend_.get(), &DevicesBackend::changed, this, &DevicesShots::schedule);
    schedule();
}

DevicesShots::~DevicesShots() = default;

void DevicesShots::schedule() {
    if (queued_) return;
    queued_ = true;
    // Changes come in bursts (a tick announces several); one picture a second is plenty.
    QTimer::singleShot(1000, this, [this] {
        queued_ = false;
        render();
    });
}

void DevicesShots::render() {
    view_->rebuildNow();
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    const QString path = QDir(dir_).filePath(QStringLiteral("devices.png"));
    if (window_->grab().save(path) && written_) written_(path);
}

}  // namespace vq::home
