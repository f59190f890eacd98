// The My Cloud page's folder walks on 100,000 files, against find in the same run:
//   1. folder statistics (every regular file's size and time, links not followed) against
//      `find DIR -type f -printf '%s %T@\n'`;
//   2. the received-backups scan of four phones' folders in one share, against the same
//      find over the share;
//   3. the longest pause of the GUI loop while a walk runs the way the page runs it (off
//      the loop, the answer handed back), measured by a 1 ms timer (target under 16 ms).
//
//   bench_cloud_walk [FILES]     (default 100000)
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <functional>

#include "ui/cloud/cloud_format.h"
#include "ui/cloud/cloud_rules.h"
#include "ui/cloud/cloud_widgets.h"
#include "ui/cloud/received_backups.h"

using namespace vq::app::cloud;

namespace {

// Four phones, each with photo, 사진 and video folders of 25 sub-folders.
int makeTree(const QString& share, int files) {
    const char* phones[] = {"Galaxy", "Pixel", "iPhone", "Tab"};
    const char* kinds[] = {"photo", "사진", "video"};
    int made = 0, i = 0;
    while (made < files) {
        const QString dir =
            QStringLiteral("%1/%2/%3/d%4")
                .arg(share, QString::fromUtf8(phones[i % 4]), QString::fromUtf8(kinds[(i / 4) % 3]))
                .arg((i / 12) % 25);
        QDir().mkpath(dir);
        for (int k = 0; k < 40 && made < files; ++k, ++made) {
            QFile f(dir + QStringLiteral("/f%1.jpg").arg(made));
            if (!f.open(QIODevice::WriteOnly)) return made;
            f.write(QByteArray(made % 700, 'x'));
        }
        ++i;
    }
    return made;
}

double bestMs(int runs, const std::function<void()>& fn) {
    double best = 1e18;
    for (int r = 0; r < runs; ++r) {
        QElapsedTimer t;
        t.start();
        fn();
        best = std::min(best, t.nsecsElapsed() / 1e6);
    }
    return best;
}

void findAll(const QString& dir) {
    QProcess p;
    p.setStandardOutputFile(QProcess::nullDevice());
    p.start(QStringLiteral("find"), {dir, QStringLiteral("-type"), QStringLiteral("f"),
                                     QStringLiteral("-printf"), QStringLiteral("%s %T@\\n")});
    p.waitForFinished(-1);
}

// Runs `work` off the loop as the page does and returns the longest gap between ticks of
// a 1 ms timer on the loop meanwhile.
template <typename Work>
double longestStallMs(Work work) {
    QObject context;
    bool done = false;
    QElapsedTimer clock;
    clock.start();
    qint64 last = clock.nsecsElapsed(), worst = 0;
    QTimer tick;
    tick.setInterval(1);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        worst = std::max(worst, now - last);
        last = now;
    });
    tick.start();
    runThen(&context, work, [&](const auto&) { done = true; });
    while (!done) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    return worst / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int files = argc > 1 ? std::max(1, atoi(argv[1])) : 100'000;
    QTemporaryDir tmp;
    const QString share = tmp.filePath(QStringLiteral("Phones"));
    const int made = makeTree(share, files);
    std::printf("cloud_walk: %d files in %s\n", made, qPrintable(share));
    findAll(share);  // warm the caches for both sides

    DirStats stats;
    const double walkMs = bestMs(3, [&] { stats = dirStats(share); });
    const double findMs = bestMs(3, [&] { findAll(share); });
    if (stats.files != made) {
        std::fprintf(stderr, "dirStats counted %lld of %d files\n", stats.files, made);
        return 1;
    }
    std::printf("dir stats:           %8.1f ms   find: %8.1f ms   ratio %.2f\n", walkMs, findMs,
                walkMs / findMs);

    ShareFolder s;
    s.path = share;
    s.origin = QStringLiteral("user");
    PlainRoomFolders rooms;
    QList<DeviceBackup> phones;
    const double scanMs = bestMs(3, [&] { phones = scanReceivedBackups({s}, rooms); });
    qint64 counted = 0;
    for (const auto& p : phones)
        for (const auto& c : p.counts) counted += c.second;
    if (phones.size() != 4 || counted != made) {
        std::fprintf(stderr, "the scan found %d phones and %lld files\n", int(phones.size()),
                     counted);
        return 1;
    }
    std::printf("received-backup scan:%8.1f ms   find: %8.1f ms   ratio %.2f\n", scanMs, findMs,
                scanMs / findMs);

    const double stallWalk = longestStallMs([share] { return dirStats(share).files; });
    const double stallScan = longestStallMs([s] {
        PlainRoomFolders r;
        return scanReceivedBackups({s}, r).size();
    });
    std::printf(
        "longest GUI-loop pause during a walk: %.2f ms, during a scan: %.2f ms "
        "(target under 16 ms)\n",
        stallWalk, stallScan);
    return 0;
}
