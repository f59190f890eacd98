#pragma once
// The backup configuration as the backup screen edits it, and the status lines it
// shows: pure functions of the agent's status and the device list, tested as tables.
//
//   const BackupConfig next = withRootAdded(cfg, newRootId(nowMs), uniqueName(cfg.roots, base),
//   path); header->setText(phaseLine(status));           // the long line; phaseShort() for the
//   tile

#include <QList>
#include <QString>

#include <optional>

#include "share/backup_records.h"
#include "util/device_records.h"

namespace vq::app {

// Root states the agent reports with "denied".
qint64 deniedCount(const BackupStatus& status);

// The header line: what the user should do or what the agent does, first rule first
// (an unfinished configuration outranks a denied folder here).
QString phaseLine(const BackupStatus& status);
// The tile's word: a denied folder outranks a missing target here.
QString phaseShort(const BackupStatus& status);

// `base`, else base2 … base99 (no separator), whichever no root carries yet; base when
// all are taken.
QString uniqueName(const QList<BackupRoot>& roots, const QString& base);
bool hasRootPath(const QList<BackupRoot>& roots, const QString& path);
// "r" and the time in milliseconds.
QString newRootId(qint64 nowMs);

BackupConfig withRootAdded(BackupConfig cfg, const QString& id, const QString& name,
                           const QString& path);
BackupConfig withoutRoot(BackupConfig cfg, const QString& id);
BackupConfig withEnabled(BackupConfig cfg, bool enabled);
// The device name of this computer, else "This computer" in the current language.
BackupConfig withTarget(BackupConfig cfg, const QString& host, const QString& share,
                        const QString& label, const QString& myDeviceName);

// Devices a backup may go to: not this one, the account's own or shared with folder
// access, not a phone or tablet, seen within the last 45 s.
QList<coordinator::RemoteDevice> targetCandidates(const QList<coordinator::RemoteDevice>& devices,
                                                  std::optional<qint64> myVid);

}  // namespace vq::app
