#include "room_host/host_keep_awake.h"

#include <QDir>
#include <QFile>
#include <QPointer>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>

#include <signal.h>
#include <unistd.h>

namespace vq::app {

namespace {

constexpr int kStartLimitMs = 10'000;
// A holder that does not end once its pipe is closed is killed with its group.
constexpr int kLingerMs = 5'000;

QString readTrimmed(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(f.read(256)).trimmed();
}

}  // namespace

QString powerSupplyDir() {
    const QString dir = qEnvironmentVariable("CORVANE_POWER_SUPPLY_DIR");
    return dir.isEmpty() ? QStringLiteral("/sys/class/power_supply") : dir;
}

bool onMainsPower(const QString& supplyDir) {
    bool discharging = false;
    bool external = false;
    const QStringList supplies =
        QDir(supplyDir).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::System);
    for (const QString& name : supplies) {
        const QString base = supplyDir + u'/' + name + u'/';
        const QString type = readTrimmed(base + QStringLiteral("type"));
        if (type == u"Battery") {
            if (readTrimmed(base + QStringLiteral("status")) == u"Discharging") discharging = true;
        } else if (type == u"Mains" || type.startsWith(QStringLiteral("USB"))) {
            if (readTrimmed(base + QStringLiteral("online")) == u"1") external = true;
        }
    }
    return !discharging || external;
}

// ---- systemd-inhibit

InhibitHold::InhibitHold(QString program, KeepAwakeLog log)
    : program_(std::move(program)), log_(std::move(log)) {}

InhibitHold::~InhibitHold() {
    release();
    // Holders still ending get a moment, then their group goes.
    for (QProcess* p : findChildren<QProcess*>()) {
        if (p->state() == QProcess::NotRunning || p->waitForFinished(kLingerMs)) continue;
        if (p->processId() > 0) ::kill(-pid_t(p->processId()), SIGKILL);
        p->waitForFinished(kLingerMs);
    }
}

bool InhibitHold::take() {
    if (holder_) return true;
    auto* p = new QProcess(this);
    p->setProgram(program_);
    p->setArguments({QStringLiteral("--what=idle"), QStringLiteral("--who=Corvane"),
                     QStringLiteral("--why=corvane xiltalk host serving"),
                     QStringLiteral("--mode=block"), QStringLiteral("cat")});
    p->setStandardOutputFile(QProcess::nullDevice());
    // A group of its own, so that a lingering holder can be ended with what it started.
    p->setChildProcessModifier([] { ::setpgid(0, 0); });
    p->start();
    if (!p->waitForStarted(kStartLimitMs)) {
        if (log_)
            log_(QStringLiteral("keep-awake: systemd-inhibit did not start: ") + p->errorString());
        delete p;
        return false;
    }
    holder_ = p;
    connect(p, &QProcess::finished, this, [this, p](int code, QProcess::ExitStatus) {
        if (holder_ != p) return;
        holder_ = nullptr;
        // Where logind is missing every update tries again: the same words are said once.
        const QString line = QStringLiteral("keep-awake: the idle-sleep hold ended (exit %1): %2")
                                 .arg(code)
                                 .arg(QString::fromUtf8(p->readAllStandardError()).trimmed());
        if (log_ && line != lastEnd_) log_(line);
        lastEnd_ = line;
        p->deleteLater();
        if (lost_) lost_();
    });
    return true;
}

void InhibitHold::release() {
    QProcess* p = holder_;
    holder_ = nullptr;
    if (!p) return;
    p->closeWriteChannel();
    const qint64 pid = p->processId();
    QPointer<QProcess> alive(p);
    QObject::connect(p, &QProcess::finished, p, &QObject::deleteLater);
    QTimer::singleShot(kLingerMs, this, [alive, pid] {
        if (!alive || alive->state() == QProcess::NotRunning) return;
        if (pid > 0) ::kill(-pid_t(pid), SIGKILL);
    });
}

// ---- none

bool NoIdleSleepHold::take() {
    if (!said_ && log_)
        log_(QStringLiteral(
            "keep-awake: systemd-inhibit not available; idle sleep is not held off"));
    said_ = true;
    return true;
}

// ---- the decision

SystemKeepAwake::SystemKeepAwake(std::unique_ptr<IdleSleepHold> hold, std::function<bool()> onMains,
                                 KeepAwakeLog log)
    : hold_(std::move(hold)), onMains_(std::move(onMains)), log_(std::move(log)) {
    hold_->onLost([this] { applied_ = false; });
}

void SystemKeepAwake::update(bool serving) {
    try {
        const bool want = serving && onMains_();
        if (want == applied_) return;
        if (want) {
            if (!hold_->take()) return;
        } else {
            hold_->release();
        }
        applied_ = want;
        lastFailure_.clear();
    } catch (const std::exception& e) {
        // Whatever failed is tried again at the next update.
        failed(QString::fromUtf8(e.what()));
    } catch (...) {
        failed(QStringLiteral("unknown failure"));
    }
}

void SystemKeepAwake::failed(const QString& why) {
    if (why == lastFailure_) return;
    lastFailure_ = why;
    if (log_) log_(QStringLiteral("keep awake: the hold did not change: ") + why);
}

std::unique_ptr<SystemKeepAwake> systemKeepAwake(KeepAwakeLog log) {
    const QString inhibit = QStandardPaths::findExecutable(QStringLiteral("systemd-inhibit"));
    std::unique_ptr<IdleSleepHold> hold;
    if (inhibit.isEmpty())
        hold = std::make_unique<NoIdleSleepHold>(log);
    else
        hold = std::make_unique<InhibitHold>(inhibit, log);
    return std::make_unique<SystemKeepAwake>(
        std::move(hold), [] { return onMainsPower(powerSupplyDir()); }, std::move(log));
}

}  // namespace vq::app
