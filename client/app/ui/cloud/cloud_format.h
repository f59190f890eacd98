#pragma once
// Sizes, times and folder statistics as the My Cloud page and the backup screen show
// them. Times are local; `now` is passed in so that "today" is testable.

#include <QDateTime>
#include <QString>

#include <optional>

namespace vq::app::cloud {

// "1.5 GB", "3.2 MB", "12 KB", "512 B".
QString fmtBytes(qint64 n);
// The same day as now: "Today 09:05"; the same year: "3/4 09:05"; else "2023.3.4".
QString fmtWhen(const QDateTime& t, const QDateTime& now);
// An upload time in milliseconds: "" when not known (0 or less); "09:05" today, else
// "3/4 09:05".
QString backupWhen(qint64 ms, const QDateTime& now);

struct DirStats {
    qint64 files = 0;
    qint64 bytes = 0;
    std::optional<QDateTime> newest;
    QString newestName;  // the newest file's name, "" when none
};

// Every regular file below `path`, links not followed (neither into folders nor to
// files). Entries that cannot be read are skipped; a folder that cannot be listed adds
// nothing. Runs on any thread.
DirStats dirStats(const QString& path);

}  // namespace vq::app::cloud
