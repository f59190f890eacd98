#pragma once
// The job watches' state files ("bg_jobs_state.json", "talk_room_jobs.json"): one JSON
// object read once, rewritten whole (atomically, 0600) after changes.
#include <QByteArray>
#include <QFile>
#include <QHash>
#include <QString>

#include <exception>
#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "chat/chat_records.h"
#include "chat/store_files.h"

namespace vq::app {

// The object a state file holds; none when it is missing or holds anything else. A
// leading BOM is dropped.
inline std::optional<Json> parseJobState(QByteArray bytes) {
    if (bytes.startsWith("\xEF\xBB\xBF")) bytes.remove(0, 3);
    Json j = Json::parse(bytes.constBegin(), bytes.constEnd(), nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    return j;
}

// Told of an entry left out or a write that failed: what, and why.
using JobFileFailure = std::function<void(const QString&, const std::exception&)>;

inline std::optional<Json> readJobStateFile(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
    return parseJobState(f.readAll());
}

inline QCoro::Task<> writeJobStateFile(QString path, Json j, AppTime& time, JobFileFailure failed) {
    try {
        const std::string text = j.dump();
        auto writeFileAtomicTask =
            writeFileAtomic(path, QByteArray(text.data(), qsizetype(text.size())), time);
        co_await std::move(writeFileAtomicTask);
    } catch (const StoreWriteError& e) {
        // The map in memory stands; the next change writes the whole file again.
        failed(QStringLiteral("job state: cannot write ") + path, e);
    }
}

// A state file as a map job id → watch (a record with fromJson/toJson). An entry that
// does not read is left out; the ones around it stay.
template <typename Watch>
QHash<QString, Watch> readWatchMap(const QString& path, const JobFileFailure& failed) {
    QHash<QString, Watch> map;
    const auto j = readJobStateFile(path);
    if (!j) return map;
    for (auto it = j->begin(); it != j->end(); ++it) {
        if (!it.value().is_object()) continue;
        try {
            map.insert(QString::fromStdString(it.key()), Watch::fromJson(it.value()));
        } catch (const std::exception& e) {
            failed(
                QStringLiteral("job state: an entry of ") + path + QStringLiteral(" does not read"),
                e);
        }
    }
    return map;
}

template <typename Watch>
QCoro::Task<> writeWatchMap(QString path, QHash<QString, Watch> map, AppTime& time,
                            JobFileFailure failed) {
    Json j = Json::object();
    for (auto it = map.cbegin(); it != map.cend(); ++it)
        j[it.key().toStdString()] = it.value().toJson();
    auto writeJobStateFileTask = writeJobStateFile(path, std::move(j), time, std::move(failed));
    co_await std::move(writeJobStateFileTask);
}

}  // namespace vq::app
