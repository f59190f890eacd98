// The chat pane with a room of 2,000 messages (Korean and English, links, fenced code,
// action logs, day changes, process blocks), offscreen at 1280 x 800, over a real chat
// service on a temporary folder:
//   1. the first paint after the room is loaded;
//   2. scrolling bottom to top and back in 100 px steps: the time until the step's
//      repaint (and any page of older messages built on the way) is done — median, p95,
//      max — against a plain QListView showing the same texts word-wrapped, scrolled
//      alike in the same run (ratio at the median, target at most 4; our p95 under 16 ms);
//   3. 200 streamed updates of an answer: the time until each repaint is done;
//   4. the resident memory afterwards.
//
// The pane's clock is a manual one; only the measuring uses a real clock.
#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QListView>
#include <QScrollBar>
#include <QStringListModel>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include "chat/chat_records.h"
#include "chat/chat_seams.h"
#include "chat/chat_service.h"
#include "chat/guides/guides.h"
#include "ui/chat/chat_pane.h"
#include "ui/chat/service_pane_backend.h"
#include "ui/shot.h"
#include "ui/vq_theme.h"
#include "util/app_time.h"
#include "util/u8.h"

using namespace vq;
using namespace vq::chat;

namespace {

constexpr int kMessages = 2000;
constexpr qint64 kNowMs = 1'741'359'600'000;
constexpr int kStep = 100;

class BenchCore final : public app::ChatAppCore {
  public:
    std::optional<qint64> vid() const override { return 5; }
    std::optional<qint64> accountId() const override { return 42; }
    QString email() const override { return QStringLiteral("me@example.test"); }
    QString hostname() const override { return QStringLiteral("bench-mac"); }
    std::optional<app::coordinator::RemoteDevice> ownDevice() const override { return {}; }
    QList<app::coordinator::RemoteDevice> devices() const override { return {}; }
    AppLang language() const override { return AppLang::en; }
    void log(const QString&) override {}
    QCoro::Task<> talkRoomDeleted(QString) override { co_return; }
    QCoro::Task<bool> releaseRoomInviteGrant(qint64, qint64, QString) override { co_return true; }
};

class BenchAi final : public app::ChatAiPort {
  public:
    QCoro::Task<> runTurn(app::TurnRooms&, app::TurnRequest) override { co_return; }
    void dropResident(app::TurnRooms&, const QString&, bool) override {}
    void dropAllResident(bool) override {}
    void cancelAllAiQueries() override {}
    void dropAllSessions() override {}
    void startJobWatchers(app::TurnRooms&) override {}
    QString lowMemoryNotice() const override { return {}; }
};

class BenchPaneCore final : public PaneAppCore {
  public:
    std::optional<qint64> accountId() const override { return 42; }
    std::optional<qint64> vid() const override { return 5; }
    QString meshAddress() const override { return {}; }
    QString email() const override { return QStringLiteral("me@example.test"); }
    void log(const QString&) override {}
};

using app::u8;

// Ten kinds of message in turn, a day change every 50.
app::ChatMessage fixtureMessage(int i, qint64 nowSecs) {
    const qint64 ts = nowSecs - (kMessages - i) * 600;
    using R = app::ChatRole;
    switch (i % 10) {
        case 0:
            return {R::user,
                    QStringLiteral("Can you look at step %1 of the export? The numbers "
                                   "for March do not add up.")
                        .arg(i),
                    ts};
        case 1: {
            app::ChatMessage m(
                R::assistant,
                u8("%1번 단계를 확인했습니다. 3월 합계가 맞지 않는 건 환율 표가 하루 늦게 "
                   "갱신되어서 "
                   "입니다. 자세한 내용은 https://example.com/docs/export_(rates) 를 보세요.")
                    .arg(i),
                ts);
            m.botLabel = QStringLiteral("bench-mac · Claude");
            m.actions = {{"Read", "exports/march.csv"},
                         {"Grep", "rate_table"},
                         {"Bash", "python check.py --month 3"}};
            m.model = QStringLiteral("sonnet");
            m.judge = u8("작업지시");
            return m;
        }
        case 2:
            return {R::user, u8("좋아요. 그럼 **환율 표**를 매일 아침 먼저 갱신하게 해 주세요."),
                    ts};
        case 3: {
            app::ChatMessage m(
                R::assistant,
                QStringLiteral("Done. The job now runs first:\n\n```bash\n0 6 * * * "
                               "/opt/export/update_rates.sh && /opt/export/run.sh\n```\n"
                               "It writes `rates.json` before the export starts, see "
                               "www.example.org/cron for the schedule."),
                ts);
            m.actions = {{"Edit", "/etc/cron.d/export"}, {"Bash", "crontab -l"}};
            m.model = QStringLiteral("opus");
            m.modelFrom = QStringLiteral("sonnet");
            m.modelWhy = QStringLiteral("the cron syntax failed once");
            return m;
        }
        case 4:
            return {R::system, u8("ℹ️ 다음 턴부터 모델: sonnet"), ts};
        case 5:
            return {R::user, u8("[xiltalk 자동] 야간 내보내기 완료\nexit 0\n로그: /tmp/export.log"),
                    ts};
        case 6: {
            app::ChatMessage m(R::user,
                               QStringLiteral("Short question from Mina: is the NAS backup also "
                                              "covered by this change?"),
                               ts);
            m.sender = QStringLiteral("mina@example.test");
            return m;
        }
        case 7: {
            app::ChatMessage m(R::assistant,
                               u8("네, NAS 백업도 같은 작업을 거칩니다. 다만 백업은 새벽 4시에 "
                                  "시작하므로 환율 표가 그 전에 준비되어 있어야 합니다."),
                               ts);
            m.marks = app::Json::parse(R"({"basis":"a §4","todos":1})");
            return m;
        }
        case 8:
            return {
                R::assistant,
                u8("⚠️ 백그라운드 작업 실패 로그: /tmp/backup.log\nexit 2\nError: "
                   "disk "
                   "full"),
                ts};
        default:
            return {R::user, QStringLiteral("Thanks, that explains it."), ts};
    }
}

QString plainOf(const app::ChatMessage& m) {
    return m.text;
}

// Runs what the event loop holds until nothing is left: layouts, posted page-ins, the
// repaint and its flush.
void drain() {
    QAbstractEventDispatcher* d = QAbstractEventDispatcher::instance();
    for (int guard = 0; guard < 1000; ++guard) {
        QCoreApplication::sendPostedEvents();
        if (!d->processEvents(QEventLoop::AllEvents)) break;
    }
}

struct Stats {
    double median = 0, p95 = 0, max = 0;
    int count = 0;
};

Stats stats(std::vector<double> ms) {
    if (ms.empty()) return {};
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 95 / 100)], ms.back(),
            static_cast<int>(ms.size())};
}

double timeDrained(const std::function<void()>& step) {
    QElapsedTimer t;
    t.start();
    step();
    drain();
    return static_cast<double>(t.nsecsElapsed()) / 1e6;
}

// Bottom to top and back in 100 px steps. `pageIn` is true for our list, which may grow
// at the top while it scrolls up.
Stats scrollBothWays(QAbstractScrollArea* view) {
    std::vector<double> ms;
    QScrollBar* bar = view->verticalScrollBar();
    bar->setValue(bar->maximum());
    drain();
    // Up, until the top is reached and nothing more comes in.
    while (bar->value() > 0)
        ms.push_back(timeDrained([&] { bar->setValue(std::max(0, bar->value() - kStep)); }));
    while (bar->value() < bar->maximum())
        ms.push_back(
            timeDrained([&] { bar->setValue(std::min(bar->maximum(), bar->value() + kStep)); }));
    return stats(ms);
}

long rssKb() {
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').value(0).toLong();
    return -1;
}

void print(const char* name, const Stats& s) {
    std::printf("  %-26s median %7.3f ms  p95 %7.3f ms  max %7.3f ms  (%d steps)\n", name, s.median,
                s.p95, s.max, s.count);
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir appDir;
    qputenv("CORVANE_APP_DIR", appDir.path().toUtf8());
    // The member folders the service makes under the home folder stay in the bench's.
    qputenv("HOME", (appDir.path() + QStringLiteral("/home")).toUtf8());
    QApplication app(argc, argv);
    applyVqTheme(VqPalette::light());
    std::printf("(this machine is shared with other work: figures swing from run to run)\n\n");

    // The room, written as the store keeps it.
    QTemporaryDir dir;
    const qint64 nowSecs = kNowMs / 1000;
    QList<app::ChatMessage> messages;
    QStringList texts;
    for (int i = 0; i < kMessages; ++i) {
        messages.append(fixtureMessage(i, nowSecs));
        texts.append(plainOf(messages.last()));
    }
    app::ChatThread room(QStringLiteral("1741000000000_be01"), QStringLiteral("Export"), nowSecs,
                         messages);
    room.isRoom = true;
    QDir().mkpath(dir.path() + QStringLiteral("/chat/42/chat_threads"));
    QFile file(dir.path() + QStringLiteral("/chat/42/chat_threads/") + room.id +
               QStringLiteral(".json"));
    if (!file.open(QIODevice::WriteOnly)) return 1;
    file.write(QByteArray::fromStdString(room.toJson().dump()));
    file.close();

    app::ManualAppTime time(kNowMs);
    BenchCore core;
    BenchAi ai;
    BenchPaneCore paneCore;
    IdlePaneAi paneAi;
    app::rooms::GuideActions guides;
    app::ChatService service(time, app::ChatService::Options{dir.path()});
    service.wire(&core, nullptr, nullptr, &ai);
    auto backend = std::make_shared<ServicePaneBackend>(service, paneCore, guides, &paneAi);

    // 1. First paint: from building the pane to the end of its first frame with messages.
    QWidget window;
    auto* col = new QVBoxLayout(&window);
    col->setContentsMargins(0, 0, 0, 0);
    window.resize(1280, 800);
    QElapsedTimer first;
    first.start();
    auto* pane = new ChatPane(backend, time, &window);
    col->addWidget(pane);
    window.show();
    waitFor([&] { return service.loaded() && pane->list()->builtCount() > 0; }, 60000);
    drain();
    const double firstMs = static_cast<double>(first.nsecsElapsed()) / 1e6;
    std::printf("first paint of a room of %d messages at 1280 x 800: %.1f ms (%d items built)\n\n",
                kMessages, firstMs, pane->list()->builtCount());

    // 2. Scrolling.
    const Stats ours = scrollBothWays(pane->list());
    const int builtAll = pane->list()->builtCount();

    QWidget peerWindow;
    auto* peerCol = new QVBoxLayout(&peerWindow);
    peerCol->setContentsMargins(0, 0, 0, 0);
    QStringListModel model(texts);
    auto* peer = new QListView(&peerWindow);
    peer->setModel(&model);
    peer->setWordWrap(true);
    peer->setUniformItemSizes(false);
    peer->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    peer->setResizeMode(QListView::Adjust);
    peerCol->addWidget(peer);
    peerWindow.resize(1280, 800);
    peerWindow.show();
    waitFor([&] { return peer->verticalScrollBar()->maximum() > 0; }, 60000);
    drain();
    const Stats plain = scrollBothWays(peer);
    peerWindow.hide();

    std::printf("scrolling bottom to top and back in %d px steps (repaint and page-in):\n", kStep);
    print("chat pane", ours);
    print("word-wrapped QListView", plain);
    const double ratio = ours.median / std::max(plain.median, 1e-6);
    std::printf(
        "  ratio (median) %.2f (target <= 4); our p95 %.2f ms %s 16 ms; %d of %d items "
        "built at the top\n\n",
        ratio, ours.p95, ours.p95 < 16 ? "<" : ">=", builtAll, itemCount(0, false, kMessages));

    // 3. An answer streamed in 200 updates at the bottom.
    pane->list()->jumpTo(0);
    drain();
    service.turnLedger().enter(room.id);
    app::ThreadPtr t = service.findThread(room.id);
    service.store().editUnsaved(*t, [&](app::ChatThread& r) {
        r.messages.append(app::ChatMessage(app::ChatRole::assistant, QString(), nowSecs));
    });
    drain();
    std::vector<double> streamMs;
    QString answer;
    const int createdBefore = pane->list()->created();
    for (int i = 0; i < 200; ++i) {
        answer += (i % 2 ? u8("그리고 환율 표를 ") : QStringLiteral("the rates table "));
        if (i % 25 == 24) answer += QStringLiteral("\n\n");
        streamMs.push_back(timeDrained([&] {
            service.store().editUnsaved(
                *t, [&](app::ChatThread& r) { r.messages.last().text = answer; });
        }));
    }
    std::printf("an answer streamed in 200 updates:\n");
    print("update to repaint", stats(streamMs));
    std::printf("  items built during the stream: %d (the answer's own bubble is updated)\n\n",
                pane->list()->created() - createdBefore);
    service.turnLedger().release(room.id);

    std::printf("resident memory after all of it: %.1f MB\n", rssKb() / 1024.0);
    return 0;
}
