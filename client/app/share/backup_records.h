#pragma once
// The backup agent's configuration and status in Qt's types, as the backup screen and
// its rules read them: made from the local channel's own records (vq/schema), which
// the daemon client sends and reads.
//
//   const BackupStatus status = BackupStatus::fromJson(answer);   // strict, throws
//   hs::SetBackupConfig{config.toSchema()};
#include <QList>
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>
#include <optional>

#include "vq/schema/backup_config.h"
#include "vq/schema/client.h"

namespace vq::app {

struct BackupRoot {
    QString id, name, path;
    QStringList excludes;
};

struct BackupConfig {
    bool enabled = false;
    QString targetHost, targetShare, targetLabel, myDevice;
    QList<BackupRoot> roots;
    static BackupConfig fromSchema(const vq::backup::BackupConfig& c);
    vq::backup::BackupConfig toSchema() const;
    // Throws json::FieldError on a record the channel's reader refuses.
    static BackupConfig fromJson(const nlohmann::ordered_json& j);  // null: all defaults
    nlohmann::ordered_json toJson() const;
    bool runnable() const {
        return enabled && !targetHost.isEmpty() && !targetShare.isEmpty() && !roots.isEmpty();
    }
};

struct BackupRootState {
    QString id, name;
    QString state = QStringLiteral("ok");
    QString detail;
};

struct BackupStatus {
    QString phase = QStringLiteral("off");
    qint64 watching = 0, roots = 0, indexed = 0, pending = 0;
    QString lastError;
    QList<BackupRootState> rootStates;
    BackupConfig config;
    static BackupStatus fromSchema(const vq::helper::answer::BackupStatus& a);
    // Throws json::FieldError on an answer the channel's reader refuses.
    static BackupStatus fromJson(const nlohmann::ordered_json& j);
    // The state of a root: by id, or by name for a state without an id.
    std::optional<BackupRootState> stateFor(const BackupRoot& root) const;
};

}  // namespace vq::app
