#include "core/app_log.h"

#include <QDateTime>
#include <QFile>

#include <memory>

#include "core/service_client.h"
#include "ffi/mesh_core_bindings.h"
#include "util/app_paths.h"
#include "util/outside_text.h"

namespace vq::app {

namespace {

constexpr qint64 kMaxLogBytes = 524288;

struct LogState {
    bool prepared = false;
    std::unique_ptr<QFile> file;  // none when preparing failed
};

LogState& state() {
    static LogState s;
    return s;
}

// Once per run: the file, emptied first when it grew past 512 KiB.
QFile* ensureFile() {
    auto& s = state();
    if (s.prepared) return s.file.get();
    s.prepared = true;
    QString dir = appDir();
    if (dir.isEmpty()) return nullptr;
    auto f = std::make_unique<QFile>(dir + QStringLiteral("/vq_client.log"));
    if (f->exists() && f->size() > kMaxLogBytes) {
        if (!f->open(QIODevice::WriteOnly | QIODevice::Truncate)) return nullptr;
        f->close();
    }
    if (!f->open(QIODevice::WriteOnly | QIODevice::Append)) return nullptr;
    s.file = std::move(f);
    return s.file.get();
}

}  // namespace

QCoro::Task<> AppLog::log(QString text) {
    // One event, one line, whatever outside text it quotes.
    text = oneLogLine(text);
    const QString stamped = '[' + QDateTime::currentDateTime().toString(Qt::ISODateWithMs) +
                            QStringLiteral("] ") + text;
    service_client::sendLog(text);
    // Writes happen at once on the one event loop, so they keep the order of the calls.
    if (QFile* f = ensureFile()) {
        f->write(stamped.toUtf8() + '\n');
        f->flush();
    }
    co_return;
}

void AppLog::restartRun() {
    auto& s = state();
    s.prepared = false;
    s.file.reset();
}

void coreLog(const QString& text) {
    // Opened once; a missing library or function leaves the line unwritten.
    static const std::unique_ptr<MacosNative> native = []() -> std::unique_ptr<MacosNative> {
        try {
            return MacosNative::load();
        } catch (const CoreLibraryError&) {
            return nullptr;
        }
    }();
    if (native) native->logLine(text);
}

}  // namespace vq::app
