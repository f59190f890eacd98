#include "share/backup_settings.h"

#include "share/backup_texts.h"

namespace vq::app {

namespace bt = backup_texts;

namespace {

constexpr qint64 kOnlineSecs = 45;
constexpr qint64 kFolderCapability = 1;

}  // namespace

qint64 deniedCount(const BackupStatus& status) {
    qint64 n = 0;
    for (const auto& s : status.rootStates)
        if (s.state == u"denied") ++n;
    return n;
}

QString phaseLine(const BackupStatus& status) {
    const BackupConfig& cfg = status.config;
    if (!cfg.enabled) return tr(bt::kLineOff);
    if (cfg.targetHost.isEmpty()) return tr(bt::kLineNoTarget);
    if (cfg.roots.isEmpty()) return tr(bt::kLineNoRoots);
    if (const qint64 n = deniedCount(status); n > 0) return tr(bt::lineDenied(n));
    const QString& phase = status.phase;
    if (phase == u"scanning") return tr(bt::kLineScanning);
    if (phase == u"uploading") return tr(bt::lineSending(status.pending));
    if (phase == u"waiting_target") return tr(bt::lineWaiting(cfg.targetLabel));
    if (phase == u"watching") {
        const QString target =
            cfg.targetLabel.isEmpty() ? tr(bt::kTargetDeviceWord) : cfg.targetLabel;
        const QString some = status.watching < status.roots ? tr(bt::kSomePeriodic) : QString();
        return tr(bt::lineWatching(target, some));
    }
    return tr(bt::kLinePreparing);
}

QString phaseShort(const BackupStatus& status) {
    const BackupConfig& cfg = status.config;
    if (!cfg.enabled) return tr(bt::kShortOff);
    if (deniedCount(status) > 0) return tr(bt::kShortDenied);
    if (cfg.targetHost.isEmpty()) return tr(bt::kShortNoTarget);
    if (cfg.roots.isEmpty()) return tr(bt::kShortNoFolders);
    const QString& phase = status.phase;
    if (phase == u"scanning") return tr(bt::kShortScanning);
    if (phase == u"uploading") return tr(bt::kShortSending);
    if (phase == u"waiting_target") return tr(bt::kShortWaiting);
    if (phase == u"watching") return tr(bt::kShortWatching);
    return tr(bt::kShortPreparing);
}

QString uniqueName(const QList<BackupRoot>& roots, const QString& base) {
    auto taken = [&](const QString& name) {
        for (const auto& r : roots)
            if (r.name == name) return true;
        return false;
    };
    if (!taken(base)) return base;
    for (int i = 2; i <= 99; ++i) {
        const QString candidate = base + QString::number(i);
        if (!taken(candidate)) return candidate;
    }
    return base;
}

bool hasRootPath(const QList<BackupRoot>& roots, const QString& path) {
    for (const auto& r : roots)
        if (r.path == path) return true;
    return false;
}

QString newRootId(qint64 nowMs) {
    return u'r' + QString::number(nowMs);
}

BackupConfig withRootAdded(BackupConfig cfg, const QString& id, const QString& name,
                           const QString& path) {
    BackupRoot root;
    root.id = id;
    root.name = name;
    root.path = path;
    cfg.roots.append(root);
    return cfg;
}

BackupConfig withoutRoot(BackupConfig cfg, const QString& id) {
    cfg.roots.removeIf([&](const BackupRoot& r) { return r.id == id; });
    return cfg;
}

BackupConfig withEnabled(BackupConfig cfg, bool enabled) {
    cfg.enabled = enabled;
    return cfg;
}

BackupConfig withTarget(BackupConfig cfg, const QString& host, const QString& share,
                        const QString& label, const QString& myDeviceName) {
    cfg.targetHost = host;
    cfg.targetShare = share;
    cfg.targetLabel = label;
    cfg.myDevice = myDeviceName.isEmpty() ? tr(bt::kThisComputer) : myDeviceName;
    return cfg;
}

QList<coordinator::RemoteDevice> targetCandidates(const QList<coordinator::RemoteDevice>& devices,
                                                  std::optional<qint64> myVid) {
    QList<coordinator::RemoteDevice> out;
    for (const auto& d : devices) {
        if (myVid && d.virtualId == *myVid) continue;
        if (d.sharedFromAccount && (d.sharedCapabilities & kFolderCapability) == 0) continue;
        if (d.isMobileDevice()) continue;
        if (!d.lastSeenAgoSecs || *d.lastSeenAgoSecs > kOnlineSecs) continue;
        out.append(d);
    }
    return out;
}

}  // namespace vq::app
