// The room list with 300 rooms, 10 of them busy, offscreen:
//   1. paint time per scroll step against a plain QListView showing the same titles,
//      measured in the same run (ratio target at most 4, and under 16 ms a step);
//   2. the tree order of 300 rooms (what every change of the service costs);
//   3. the 1 s live tick: the rows it repaints (only the busy ones on screen) and its cost;
//   4. an update while an answer streams: rows announced as changed.
//
// Time is injected (the list's clock is a manual one); only the measuring uses a real clock.
#include <QApplication>
#include <QElapsedTimer>
#include <QListView>
#include <QScrollBar>
#include <QStringListModel>
#include <QTemporaryDir>
#include <QWindow>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "ui/home/memory_home_backend.h"
#include "ui/home/room_list.h"
#include "ui/home/room_tree.h"
#include "ui/shot.h"
#include "ui/vq_theme.h"
#include "util/app_time.h"

using namespace vq;
using namespace vq::home;

namespace {

constexpr int kRooms = 300;
constexpr int kBusy = 10;
constexpr qint64 kNow = 1'741'359'600;

// 300 rooms: 60 top rooms with two children each and every fourth child with one of its
// own, busy rooms spread through the list, previews and unread counts on many.
QList<HomeThread> makeRooms() {
    QList<HomeThread> rooms;
    int made = 0;
    while (made < kRooms) {
        auto add = [&](const QString& parent, int depth) {
            HomeThread t;
            t.id = QStringLiteral("%1_room%2").arg(1741000000000LL + made).arg(made);
            t.title =
                QStringLiteral("Room %1 — %2").arg(made).arg(depth == 0 ? "project" : "topic");
            t.isRoom = true;
            t.parentId = parent;
            t.updatedAt = kNow - (made * 7919) % (40 * 86400);
            t.preview = QStringLiteral("Me: the notes for step %1 are in the folder").arg(made);
            t.unreadCount = made % 5 == 0 ? made % 130 : 0;
            t.projectRoom = made % 7 == 0;
            t.busy = t.working = made % (kRooms / kBusy) == 3;
            rooms.append(t);
            return rooms.last().id;
        };
        const QString root = add({}, 0);
        ++made;
        for (int k = 0; k < 3 && made < kRooms; ++k) {
            const QString kid = add(root, 1);
            ++made;
            if (k == 0 && made < kRooms) {
                add(kid, 2);
                ++made;
            }
        }
    }
    return rooms;
}

struct Steps {
    double medianMs, p95Ms, maxMs;
};

// Scrolls the view down and back in steps of 40 px; each step paints the whole viewport
// into an image, as a frame of the window would.
Steps scrollSteps(QAbstractScrollArea* view) {
    std::vector<double> ms;
    QScrollBar* bar = view->verticalScrollBar();
    QImage frame(view->viewport()->size(), QImage::Format_ARGB32_Premultiplied);
    for (int round = 0; round < 3; ++round)
        for (int y = 0; y <= bar->maximum(); y += 40) {
            bar->setValue(round % 2 ? bar->maximum() - y : y);
            QCoreApplication::processEvents();
            QElapsedTimer t;
            t.start();
            view->viewport()->render(&frame);
            ms.push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);
        }
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms[ms.size() * 95 / 100], ms.back()};
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir appDir;
    qputenv("CORVANE_APP_DIR", appDir.path().toUtf8());
    QApplication app(argc, argv);
    applyVqTheme(VqPalette::light());
    std::printf("(this machine is shared with other work: figures swing from run to run)\n\n");

    app::ManualAppTime time(kNow * 1000);
    auto backend = std::make_shared<MemoryHomeBackend>();
    backend->state().threads = makeRooms();
    backend->state().currentId = backend->state().threads[10].id;

    RoomListView rooms(backend, time, ListTab::xiltalk);
    rooms.resize(340, 760);
    rooms.show();
    waitFor([&] {
        return rooms.windowHandle() && rooms.windowHandle()->isExposed() &&
               rooms.verticalScrollBar()->maximum() > 0;
    });
    rooms.rowDelegate()->setPhase(0.3, 0.3);

    QStringList titles;
    for (const RoomRow& r : rooms.roomModel()->rows()) titles << r.thread.title;
    QStringListModel plainModel(titles);
    QListView plain;
    plain.setModel(&plainModel);
    plain.setUniformItemSizes(true);
    plain.resize(340, 760);
    plain.show();
    waitFor([&] {
        return plain.windowHandle() && plain.windowHandle()->isExposed() &&
               plain.verticalScrollBar()->maximum() > 0;
    });

    // Warm both (fonts, icon pixmaps), then measure.
    scrollSteps(&rooms);
    scrollSteps(&plain);
    const Steps ours = scrollSteps(&rooms);
    const Steps peer = scrollSteps(&plain);
    std::printf("paint per scroll step, %d rows (%d busy), 340 x 760:\n",
                rooms.roomModel()->rowCount(), kBusy);
    std::printf("  %-22s median %6.3f ms  p95 %6.3f ms  max %6.3f ms\n", "room list", ours.medianMs,
                ours.p95Ms, ours.maxMs);
    std::printf("  %-22s median %6.3f ms  p95 %6.3f ms  max %6.3f ms\n", "plain QListView",
                peer.medianMs, peer.p95Ms, peer.maxMs);
    const double ratio = ours.medianMs / std::max(peer.medianMs, 1e-6);
    std::printf("  ratio (median) %.2f (target <= 4), p95 %s 16 ms\n\n", ratio,
                ours.p95Ms < 16 ? "under" : "OVER");

    // The tree order.
    const QList<HomeThread> list = backend->state().threads;
    QSet<QString> collapsed;
    for (int i = 0; i < list.size(); i += 9) collapsed.insert(list[i].id);
    QElapsedTimer t;
    t.start();
    constexpr int kOrders = 2000;
    int sink = 0;
    for (int i = 0; i < kOrders; ++i) sink += static_cast<int>(treeRows(list, collapsed).size());
    std::printf("tree order of %d rooms: %.1f us a call (%d rows)\n\n", kRooms,
                static_cast<double>(t.nsecsElapsed()) / 1e3 / kOrders, sink / kOrders);

    // The live tick: only the busy rows on screen are repainted.
    rooms.verticalScrollBar()->setValue(0);
    rooms.viewport()->repaint();
    QCoreApplication::processEvents();
    int busyOnScreen = 0;
    for (int i = 0; i < rooms.roomModel()->rowCount(); ++i) {
        const QRect r = rooms.visualRect(rooms.roomModel()->index(i));
        if (rooms.roomModel()->rows()[i].busy && r.intersects(rooms.viewport()->rect()))
            ++busyOnScreen;
    }
    const int paintsBefore = rooms.rowDelegate()->paintCount();
    t.restart();
    time.advance(1000);
    const double tickUs = static_cast<double>(t.nsecsElapsed()) / 1e3;
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    const int painted = rooms.rowDelegate()->paintCount() - paintsBefore;
    std::printf(
        "1 s live tick: %d rows asked to repaint, %d rows painted, %d busy rows on "
        "screen of %d on screen; tick %.0f us (with its frames)\n",
        rooms.lastRepaintedRows(), painted, busyOnScreen,
        rooms.viewport()->height() / RoomRowDelegate::kRowHeight + 1, tickUs);

    // An answer streams into one room (a change every 80 ms): one row announced.
    std::vector<double> refreshUs;
    for (int i = 0; i < 50; ++i) {
        backend->state().threads[40].preview = QStringLiteral("streaming %1").arg(i);
        t.restart();
        rooms.refresh();
        refreshUs.push_back(static_cast<double>(t.nsecsElapsed()) / 1e3);
    }
    std::sort(refreshUs.begin(), refreshUs.end());
    std::printf("an answer streaming into one room: %d row(s) announced, refresh median %.0f us\n",
                rooms.roomModel()->lastChangedRows(), refreshUs[refreshUs.size() / 2]);
    return ratio <= 4 && ours.p95Ms < 16 && rooms.lastRepaintedRows() == busyOnScreen ? 0 : 1;
}
