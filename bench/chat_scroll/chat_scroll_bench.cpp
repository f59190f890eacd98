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
// Then a room of 125 texts of 64,000 characters each (words and line breaks) that a
// member of another account posted, beside a room of 125 short texts, in a pane with its
// composer:
//   5. opening each room from another chat: the time to the first frame that shows its
//      messages and the longest stretch in which the event loop did not turn while it
//      opened (target under 100 ms), against the plain QListView of the same texts
//      (its first paint and its longest stretch);
//   6. scrolling up 400 steps of 100 px from the bottom and back, and a jump to the top
//      of the list and back, against the plain QListView (the same targets as 2);
//   7. 40 keys typed into the composer: the time until each reached the field and was
//      painted;
//   8. the room's thread arriving again as an equal copy (a guest room's poll): the time
//      until the pane is done with it; the host's copy of it as its bytes came, changed
//      and the same again, the replica of a changed one written: the time until done and
//      the longest stretch without a turn, beside reading and applying it on the loop;
//   9. find's step to a hit 100 texts up; the window made narrow, narrower and wide again
//      with all the long texts built;
//  10. a quit of the event loop asked for as the room opens (what SIGTERM does): the time
//      until the loop ended and the window was gone.
// Then one text of 64,000 characters of each kind of markup (bold runs, inline code,
// links, mentions, fences never closed, ...) alone in a room, opened from another chat.
//
// With "--shots DIR" it only renders the rooms at a few places into DIR, to compare looks
// between builds.
//
// The pane's clock is a manual one; only the measuring uses a real clock.
#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QKeyEvent>
#include <QListView>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QStringListModel>
#include <QTemporaryDir>
#include <QTimer>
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
#include "chat/host_calls.h"
#include "chat/mirror/host_mirror.h"
#include "ui/chat/bubbles.h"
#include "ui/chat/chat_pane.h"
#include "ui/chat/composer/composer.h"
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

// The peer: a plain QListView showing texts word-wrapped, alone in a shown window of
// 1280 x 800.
QListView* plainList(QWidget& window) {
    auto* col = new QVBoxLayout(&window);
    col->setContentsMargins(0, 0, 0, 0);
    auto* peer = new QListView(&window);
    peer->setWordWrap(true);
    peer->setUniformItemSizes(false);
    peer->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    peer->setResizeMode(QListView::Adjust);
    col->addWidget(peer);
    window.resize(1280, 800);
    window.show();
    return peer;
}

// ---- the room of long texts

constexpr int kLongTexts = 125;
constexpr int kLongChars = 64000;
constexpr int kLongSteps = 400;
constexpr int kKeys = 40;

// Words and line breaks: lines of 6 to 17 words, a blank line after every fifth, cut at
// 64,000 characters; each text its own.
QString longText(int n) {
    static const QStringList words = [] {
        QStringList w = QStringLiteral(
                            "the rates table export was late again and every number of "
                            "March follows from it so we check each step before the "
                            "backup starts at four while the job writes its log")
                            .split(u' ');
        w << u8("환율") << u8("표가") << u8("하루") << u8("늦게") << u8("갱신되어서")
          << u8("합계가") << u8("맞지") << u8("않습니다");
        return w;
    }();
    quint32 seed = 2654435761u * static_cast<quint32>(n + 1);
    auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    QString s;
    s.reserve(kLongChars + 256);
    int line = 0;
    while (s.size() < kLongChars) {
        const int count = 6 + static_cast<int>(next() % 12);
        for (int w = 0; w < count; ++w) {
            if (w > 0) s += u' ';
            s += words[static_cast<qsizetype>(next() % words.size())];
        }
        s += u'\n';
        if (++line % 5 == 0) s += u'\n';
    }
    s.truncate(kLongChars);
    return s;
}

QString shortText(int n) {
    return QStringLiteral("Short question %1 from Mina: is the NAS backup also covered?").arg(n);
}

// A room of 125 texts a member of another account posted, a minute apart.
app::ChatThread memberRoom(const QString& id, const QString& title, qint64 nowSecs, bool longOnes,
                           QStringList* texts) {
    QList<app::ChatMessage> ms;
    for (int i = 0; i < kLongTexts; ++i) {
        app::ChatMessage m(app::ChatRole::user, longOnes ? longText(i) : shortText(i),
                           nowSecs - (kLongTexts - i) * 60);
        m.sender = QStringLiteral("mina@example.test");
        texts->append(m.text);
        ms.append(m);
    }
    app::ChatThread room(id, title, nowSecs - 3600, ms);
    room.isRoom = true;
    return room;
}

// Runs the event loop from `start` until `done` holds and `settleMs` after it, noting the
// longest stretch between two turns of the loop and when `done` first held.
struct Stretch {
    double doneMs = -1;
    double longestStallMs = 0;
};

Stretch runUntil(const std::function<void()>& start, const std::function<bool()>& done,
                 int settleMs = 300, int limitMs = 600000) {
    Stretch out;
    QElapsedTimer clock;
    QElapsedTimer turn;
    QEventLoop loop;
    QTimer probe;
    probe.setInterval(0);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        out.longestStallMs =
            std::max(out.longestStallMs, static_cast<double>(turn.nsecsElapsed()) / 1e6);
        turn.restart();
        const double now = static_cast<double>(clock.nsecsElapsed()) / 1e6;
        if (out.doneMs < 0 && done()) out.doneMs = now;
        if ((out.doneMs >= 0 && now > out.doneMs + settleMs) || now > limitMs) loop.quit();
    });
    probe.start();
    clock.start();
    turn.start();
    start();
    loop.exec();
    return out;
}

// Runs the event loop from `start` until the first paint `isFirst` recognises and
// `settleMs` after it (at most `limitMs` in all), noting the longest stretch between two
// turns of the loop.
struct Opening {
    double firstPaintMs = -1;
    double longestStallMs = 0;
};

class PaintSpy : public QObject {
  public:
    explicit PaintSpy(std::function<bool(QObject*)> isFirst) : isFirst_(std::move(isFirst)) {}
    std::function<void()> seen;

  protected:
    bool eventFilter(QObject* o, QEvent* e) override {
        if (e->type() == QEvent::Paint && seen && isFirst_(o)) {
            seen();
            seen = nullptr;
        }
        return false;
    }

  private:
    std::function<bool(QObject*)> isFirst_;
};

Opening openAndWatch(const std::function<void()>& start, std::function<bool(QObject*)> isFirst,
                     int settleMs = 2000, int limitMs = 600000) {
    Opening out;
    QElapsedTimer clock;
    PaintSpy spy(std::move(isFirst));
    qApp->installEventFilter(&spy);
    spy.seen = [&] { out.firstPaintMs = static_cast<double>(clock.nsecsElapsed()) / 1e6; };
    out.longestStallMs = runUntil(
                             [&] {
                                 clock.start();
                                 start();
                             },
                             [&] { return out.firstPaintMs >= 0; }, settleMs, limitMs)
                             .longestStallMs;
    qApp->removeEventFilter(&spy);
    return out;
}

bool inside(QObject* o, const QWidget* root) {
    for (auto* w = qobject_cast<QWidget*>(o); w; w = w->parentWidget())
        if (w == root) return true;
    return false;
}

// Steps of 100 px up from the bottom and back, then a jump to the top of the list and
// one back to the bottom (each timed until its repaint is done).
struct ScrollFigures {
    Stats steps;
    double jumpUpMs = 0;
    double jumpDownMs = 0;
};

ScrollFigures scrollSome(QAbstractScrollArea* view, int steps) {
    ScrollFigures out;
    std::vector<double> ms;
    QScrollBar* bar = view->verticalScrollBar();
    bar->setValue(bar->maximum());
    drain();
    for (int i = 0; i < steps && bar->value() > 0; ++i)
        ms.push_back(timeDrained([&] { bar->setValue(std::max(0, bar->value() - kStep)); }));
    for (int i = 0; i < steps && bar->value() < bar->maximum(); ++i)
        ms.push_back(
            timeDrained([&] { bar->setValue(std::min(bar->maximum(), bar->value() + kStep)); }));
    out.steps = stats(ms);
    out.jumpUpMs = timeDrained([&] { bar->setValue(0); });
    out.jumpDownMs = timeDrained([&] { bar->setValue(bar->maximum()); });
    return out;
}

void printStretches(const char* name, const std::vector<Stretch>& runs) {
    std::vector<double> done, stall;
    for (const Stretch& r : runs) {
        done.push_back(r.doneMs);
        stall.push_back(r.longestStallMs);
    }
    const Stats d = stats(done), st = stats(stall);
    std::printf(
        "  %-34s done %8.1f ms (max %8.1f)  longest stretch without a turn %8.1f ms (max "
        "%8.1f)  (%d times)\n",
        name, d.median, d.max, st.median, st.max, d.count);
}

void printOpening(const char* name, const Opening& o) {
    std::printf("  %-26s first paint %9.1f ms  longest stretch without a turn %9.1f ms\n", name,
                o.firstPaintMs, o.longestStallMs);
}

// Keys typed into the composer's field one by one, each timed until it is in the field
// and painted; false when the field did not end with the text.
bool typeInto(QWidget* field, const std::function<QString()>& text, std::vector<double>& ms) {
    const QString typed = QStringLiteral("the quick brown fox jumps over it, twice");
    field->setFocus();
    drain();
    for (int i = 0; i < kKeys; ++i) {
        const QChar c = typed.at(i % typed.size());
        ms.push_back(timeDrained([&] {
            QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
            QCoreApplication::sendEvent(field, &press);
            QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(c));
            QCoreApplication::sendEvent(field, &release);
        }));
    }
    return text() == typed.left(kKeys);
}

// A chat service on a temporary folder holding `threads`, and a pane with its composer
// over it in a window of 1280 x 800.
struct PaneRig {
    QTemporaryDir dir;
    QTemporaryDir cache;
    app::ManualAppTime time{kNowMs};
    BenchCore core;
    BenchAi ai;
    BenchPaneCore paneCore;
    IdlePaneAi paneAi;
    app::rooms::GuideActions guides;
    std::unique_ptr<app::ChatService> service;
    std::shared_ptr<ServicePaneBackend> backend;
    std::unique_ptr<QWidget> window;
    ChatPane* pane = nullptr;

    explicit PaneRig(const QList<app::ChatThread>& threads) {
        QDir().mkpath(dir.path() + QStringLiteral("/chat/42/chat_threads"));
        for (const app::ChatThread& t : threads) {
            QFile f(dir.path() + QStringLiteral("/chat/42/chat_threads/") + t.id +
                    QStringLiteral(".json"));
            if (f.open(QIODevice::WriteOnly)) f.write(QByteArray::fromStdString(t.toJson().dump()));
        }
        service = std::make_unique<app::ChatService>(time, app::ChatService::Options{dir.path()});
        service->wire(&core, nullptr, nullptr, &ai);
        backend = std::make_shared<ServicePaneBackend>(*service, paneCore, guides, &paneAi);
        auto deps = std::make_shared<WritingDeps>();
        deps->port = std::make_shared<ServiceComposerPort>(*service);
        deps->speech = std::make_shared<NoSpeechRecognizer>();
        deps->cacheDir = cache.path();
        deps->supportDir = dir.path();
        deps->time = &time;
        auto builders = std::make_shared<PaneBuilders>();
        addWriting(*builders, deps);
        window = std::make_unique<QWidget>();
        auto* col = new QVBoxLayout(window.get());
        col->setContentsMargins(0, 0, 0, 0);
        window->resize(1280, 800);
        pane = new ChatPane(backend, time, builders, window.get());
        col->addWidget(pane);
        window->show();
        waitFor([&] { return service->loaded() && pane->list()->builtCount() > 0; }, 60000);
        drain();
    }
    ~PaneRig() {
        window.reset();
        backend.reset();
        service.reset();
    }
    // Starts selecting a thread; the function tells when it is done.
    std::function<bool()> select(const QString& id) {
        auto task = std::make_shared<QCoro::Task<>>(service->selectThread(id));
        return [task] { return task->isReady(); };
    }
    QPlainTextEdit* field() const { return pane->findChild<Composer*>()->field(); }
};

void longRooms(qint64 nowSecs) {
    QStringList longTexts, shortTexts;
    const app::ChatThread longRoom = memberRoom(QStringLiteral("1741000000000_1009"),
                                                QStringLiteral("Long"), nowSecs, true, &longTexts);
    const app::ChatThread shortRoom = memberRoom(
        QStringLiteral("1741000000000_5407"), QStringLiteral("Short"), nowSecs, false, &shortTexts);
    const app::ChatThread notes(
        QStringLiteral("1741000000000_0001"), QStringLiteral("Notes"), nowSecs,
        {app::ChatMessage(app::ChatRole::user, QStringLiteral("a note"), nowSecs - 30)});
    PaneRig rig({longRoom, shortRoom, notes});
    ChatPane* pane = rig.pane;
    app::ChatService& service = *rig.service;
    const auto select = [&](const QString& id) { return rig.select(id); };
    const auto field = [&] { return rig.field(); };

    std::printf(
        "a room of %d texts of %d characters (words and line breaks) beside one of %d "
        "short texts, at 1280 x 800:\n",
        kLongTexts, kLongChars, kLongTexts);
    std::printf("opening the room from another chat:\n");
    std::function<bool()> ready;
    const Opening shortOpen =
        openAndWatch([&] { ready = select(shortRoom.id); },
                     [&](QObject* o) { return o->objectName() == u"bubble" && inside(o, pane); });
    printOpening("chat pane, short texts", shortOpen);
    waitFor(ready, 60000);
    std::vector<double> shortKeys;
    const bool shortTyped = typeInto(
        field(), [&] { return field()->toPlainText(); }, shortKeys);
    field()->clear();
    waitFor(select(notes.id), 60000);
    drain();

    const Opening longOpen =
        openAndWatch([&] { ready = select(longRoom.id); },
                     [&](QObject* o) { return o->objectName() == u"bubble" && inside(o, pane); });
    printOpening("chat pane, long texts", longOpen);
    waitFor(ready, 60000);
    drain();

    // The plain list, its texts set while it is shown (as a thread switch does).
    QWidget peerWindow;
    QListView* peer = plainList(peerWindow);
    drain();
    QStringListModel model(longTexts);
    const Opening peerOpen = openAndWatch(
        [&] {
            peer->setModel(&model);
            peer->scrollToBottom();
        },
        [&](QObject* o) { return o == peer->viewport(); });
    printOpening("word-wrapped QListView", peerOpen);
    drain();
    std::printf("  target: the longest stretch under 100 ms\n\n");

    const ScrollFigures ours = scrollSome(pane->list(), kLongSteps);
    const ScrollFigures plain = scrollSome(peer, kLongSteps);
    peerWindow.hide();
    std::printf("scrolling the long texts %d steps of %d px up from the bottom and back:\n",
                kLongSteps, kStep);
    print("chat pane", ours.steps);
    print("word-wrapped QListView", plain.steps);
    const double ratio = ours.steps.median / std::max(plain.steps.median, 1e-6);
    std::printf("  ratio (median) %.2f (target <= 4); our p95 %.2f ms %s 16 ms\n", ratio,
                ours.steps.p95, ours.steps.p95 < 16 ? "<" : ">=");
    std::printf(
        "  a jump to the top and back: chat pane %.1f ms and %.1f ms, QListView %.1f ms "
        "and %.1f ms\n\n",
        ours.jumpUpMs, ours.jumpDownMs, plain.jumpUpMs, plain.jumpDownMs);

    pane->list()->jumpTo(0);
    drain();
    std::vector<double> longKeys;
    const bool longTyped = typeInto(
        field(), [&] { return field()->toPlainText(); }, longKeys);
    std::printf("%d keys typed into the composer, each until it is in the field and painted:\n",
                kKeys);
    print(shortTyped ? "short texts" : "short texts (text lost!)", stats(shortKeys));
    print(longTyped ? "long texts" : "long texts (text lost!)", stats(longKeys));
    field()->clear();
    drain();

    // A guest room's poll: the same thread again, as a copy read from the host's answer.
    std::vector<double> copyMs;
    for (int i = 0; i < 5; ++i) {
        const app::ThreadPtr cur = service.findThread(longRoom.id);
        auto copy = std::make_shared<app::ChatThread>(app::ChatThread::fromJson(cur->toJson()));
        copyMs.push_back(timeDrained([&] {
            service.store().remove(longRoom.id);
            service.store().add(copy);
            service.store().editUnsaved(*copy, {});
        }));
    }
    std::printf("\nthe long room's thread arriving again as an equal copy (5 times):\n");
    print("copy to done", stats(copyMs));

    // A guest room's poll: the long poll's answer, the host's copy of the whole thread as
    // its bytes came (the same again each time the poll ends with no news).
    {
        const app::ThreadPtr cur = service.findThread(longRoom.id);
        const QByteArray same = QByteArray::fromStdString(cur->toJson(true).dump());
        app::ChatThread grown = *cur;
        grown.messages.append(
            app::ChatMessage(app::ChatRole::assistant, QStringLiteral("one more"), nowSecs));
        grown.seq = cur->seq + 1;
        const QByteArray changed = QByteArray::fromStdString(grown.toJson(true).dump());
        const auto take = [&](const QByteArray& bytes) {
            std::shared_ptr<QCoro::Task<bool>> task;
            return runUntil(
                [&] {
                    task = std::make_shared<QCoro::Task<bool>>(
                        service.mirror().takeCopy(longRoom.id, bytes));
                },
                [&] { return task && task->isReady(); });
        };
        // What every copy cost before: read and applied on the event loop.
        std::vector<Stretch> onLoop;
        for (int i = 0; i < 3; ++i)
            onLoop.push_back(runUntil(
                [&] { service.applyRemoteThread(app::readHostAnswer(i % 2 ? same : changed)); },
                [] { return true; }));
        std::vector<Stretch> changes, sames;
        for (int i = 0; i < 3; ++i) changes.push_back(take(i % 2 ? same : changed));
        for (int i = 0; i < 5; ++i) sames.push_back(take(changed));
        // The replica a guest room keeps of a changed copy.
        std::vector<Stretch> replicas, dumps;
        for (int i = 0; i < 3; ++i) {
            app::Json json = app::readHostAnswer(changed);
            json["seq"] = grown.seq + 10 + i;
            dumps.push_back(runUntil([&] { (void)json.dump(); }, [] { return true; }, 50));
            std::shared_ptr<QCoro::Task<>> task;
            replicas.push_back(runUntil(
                [&] {
                    task = std::make_shared<QCoro::Task<>>(service.mirror().replicas().save(
                        std::make_shared<const app::Json>(std::move(json))));
                },
                [&] { return task && task->isReady(); }, 50));
        }
        take(same);
        std::printf("\na guest room's poll: the long room's copy from its host (%.1f MB):\n",
                    static_cast<double>(same.size()) / 1e6);
        printStretches("read and applied on the loop", onLoop);
        printStretches("a changed copy", changes);
        printStretches("the same copy again", sames);
        printStretches("its replica serialised on the loop", dumps);
        printStretches("its replica written", replicas);
        std::printf("  target: the longest stretch under 100 ms\n");
    }

    // Find's step to a hit far up: the 100th text from the newest.
    pane->list()->jumpTo(0);
    drain();
    const int far = kLongTexts - 100;
    // The pane's clock stands still here: the step ends with the hit built, not with the
    // scroll to it.
    const Opening found =
        openAndWatch([&] { pane->revealMessage(far, 0.3, 0); },
                     [&](QObject* o) { return pane->messageItem(far) && inside(o, pane); });
    std::printf("\nfind's step to a hit 100 texts up (until it is built):\n");
    printOpening("chat pane", found);

    // Every text built (scrolled to the very top), then the window made narrower and
    // wider again, as a user does.
    QScrollBar* bar = pane->list()->verticalScrollBar();
    for (int i = 0; i < 1000 && pane->list()->builtCount() < kLongTexts; ++i) {
        bar->setValue(0);
        drain();
    }
    const int builtBefore = pane->list()->builtCount();
    // Narrower than a bubble's widest, the texts wrap anew at every width.
    const Opening narrow = openAndWatch([&] { rig.window->resize(520, 800); },
                                        [&](QObject* o) { return inside(o, pane); }, 1000);
    const Opening narrower = openAndWatch([&] { rig.window->resize(500, 800); },
                                          [&](QObject* o) { return inside(o, pane); }, 1000);
    const Opening wide = openAndWatch([&] { rig.window->resize(1280, 800); },
                                      [&](QObject* o) { return inside(o, pane); }, 1000);
    std::printf(
        "\nthe window made narrow, narrower and wide again with all %d long texts built, "
        "scrolled to the top:\n",
        builtBefore);
    printOpening("to 520 px", narrow);
    printOpening("to 500 px", narrower);
    printOpening("to 1280 px", wide);

    // What SIGTERM does while the room opens: the event loop is asked to quit, then the
    // window and the service go.
    waitFor(select(notes.id), 60000);
    drain();
    QElapsedTimer quitClock;
    quitClock.start();
    ready = select(longRoom.id);
    QEventLoop loop;
    QTimer::singleShot(0, &loop, &QEventLoop::quit);
    loop.exec();
    const double quitMs = static_cast<double>(quitClock.nsecsElapsed()) / 1e6;
    quitClock.restart();
    rig.window.reset();
    const double teardownMs = static_cast<double>(quitClock.nsecsElapsed()) / 1e6;
    std::printf(
        "\na quit asked for as the long room opens (what SIGTERM does): the event loop "
        "ended %.1f ms later, the window was gone %.1f ms after that (promised: the app "
        "ends within 5 s)\n\n",
        quitMs, teardownMs);
}

// One text of 64,000 characters of each kind, alone in a room: opening it from another
// chat (the first frame that shows it, and the longest stretch without a turn).
void markupTexts(qint64 nowSecs) {
    auto fill = [](const QString& unit) {
        QString s;
        while (s.size() < kLongChars) s += unit;
        s.truncate(kLongChars);
        return s;
    };
    struct Kind {
        const char* name;
        QString text;
    };
    const QList<Kind> kinds = {
        {"words and line breaks", longText(7)},
        {"one paragraph of words", fill(QStringLiteral("the rates table was late again "))},
        {"bold runs", fill(QStringLiteral("**a** b "))},
        {"inline code", fill(QStringLiteral("`x` "))},
        {"links", fill(QStringLiteral("https://example.com/a "))},
        {"mentions", fill(QStringLiteral("@mina and @me "))},
        {"fences never closed", fill(QStringLiteral("```a\n"))},
        {"empty fences, one after another", fill(QStringLiteral("```\n```\n"))},
        {"a fence around it all", QStringLiteral("```\n") + longText(8) + QStringLiteral("\n```")},
    };
    QList<app::ChatThread> rooms;
    for (qsizetype k = 0; k < kinds.size(); ++k) {
        app::ChatMessage m(app::ChatRole::user, kinds[k].text, nowSecs - 600);
        m.sender = QStringLiteral("mina@example.test");
        app::ChatThread room(QStringLiteral("1741000000000_m%1").arg(k),
                             QString::fromLatin1(kinds[k].name), nowSecs - 3600, {m});
        room.isRoom = true;
        room.members = {QStringLiteral("me@example.test"), QStringLiteral("mina@example.test")};
        rooms.append(room);
    }
    rooms.append(app::ChatThread(
        QStringLiteral("1741000000000_0001"), QStringLiteral("Notes"), nowSecs,
        {app::ChatMessage(app::ChatRole::user, QStringLiteral("a note"), nowSecs - 30)}));
    PaneRig rig(rooms);
    std::printf("one text of %d characters of each kind, opened from another chat:\n", kLongChars);
    for (qsizetype k = 0; k < kinds.size(); ++k) {
        waitFor(rig.select(rooms.last().id), 60000);
        drain();
        std::function<bool()> ready;
        const long before = rssKb();
        const Opening o = openAndWatch(
            [&] { ready = rig.select(rooms[k].id); },
            [&](QObject* w) { return w->objectName() == u"bubble" && inside(w, rig.pane); }, 500);
        waitFor(ready, 600000);
        drain();
        std::printf(
            "  %-34s first paint %9.1f ms  longest stretch without a turn %9.1f ms  "
            "memory %+7.1f MB\n",
            kinds[k].name, o.firstPaintMs, o.longestStallMs,
            static_cast<double>(rssKb() - before) / 1024.0);
    }
    std::printf("\n");
}

// The looks the renders compare: widths at the edges of a bubble's (spaces and tabs at
// a line's end, a line separator, text just under and over the bubble's width), marks,
// links, fences and mentions.
app::ChatThread lookRoom(qint64 nowSecs) {
    using R = app::ChatRole;
    QList<app::ChatMessage> ms;
    auto add = [&](R role, const QString& text, const char* sender = nullptr) {
        app::ChatMessage m(role, text, nowSecs - 3000 + static_cast<qint64>(ms.size()) * 60);
        if (sender) m.sender = QString::fromLatin1(sender);
        ms.append(m);
    };
    add(R::user, QStringLiteral("short one   "));
    add(R::user, QStringLiteral("ab\tcd\t"), "mina@example.test");
    add(R::assistant, QStringLiteral("two\nlines  "));
    add(R::assistant, QStringLiteral("**bold** and `code` and https://example.com/a_(b) and "
                                     "www.example.org/x, then **more** text"));
    add(R::user, QStringLiteral("line\u2028separated text that is a little longer\u2028x"),
        "mina@example.test");
    add(R::assistant, QStringLiteral("```js\nlet a = 1;\n```\nafter the fence"));
    add(R::user, QStringLiteral("@mina hello, and @me too"));
    add(R::user, u8("환율 표가 하루 늦게 갱신되어서   "), "mina@example.test");
    for (int n : {8, 30, 55, 62, 64, 66, 68, 70, 72, 80})
        add(n % 4 ? R::user : R::assistant, QString(n, u'x') + QStringLiteral(" end"));
    add(R::assistant, QStringLiteral("```\n```"));
    QString bold;
    while (bold.size() < 3000) bold += QStringLiteral("**a** b ");
    add(R::user, bold, "mina@example.test");
    app::ChatThread room(QStringLiteral("1741000000000_7001"), QStringLiteral("Looks"), nowSecs,
                         ms);
    room.isRoom = true;
    room.members = {QStringLiteral("me@example.test"), QStringLiteral("mina@example.test")};
    return room;
}

// Renders of the rooms at a few places, into `dir` (the same on any build: its looks
// are compared file by file).
void renders(qint64 nowSecs, const QList<app::ChatMessage>& mixed, const QString& dir) {
    qputenv("VQ_SHOT_DIR", dir.toUtf8());
    QStringList ignored;
    app::ChatThread mix(QStringLiteral("1741000000000_be01"), QStringLiteral("Export"),
                        nowSecs - 100, mixed);
    mix.isRoom = true;
    const app::ChatThread longRoom =
        memberRoom(QStringLiteral("1741000000000_1009"), QStringLiteral("Long"), nowSecs - 200,
                   true, &ignored);
    const app::ChatThread looks = lookRoom(nowSecs);
    // A member's text of thousands of empty fences, and the few words after it.
    QString fences;
    while (fences.size() < kLongChars) fences += QStringLiteral("```\n```\n");
    app::ChatMessage fenced(app::ChatRole::user, fences, nowSecs - 120);
    fenced.sender = QStringLiteral("mina@example.test");
    app::ChatThread fenceRoom(
        QStringLiteral("1741000000000_7002"), QStringLiteral("Fences"), nowSecs - 300,
        {fenced,
         app::ChatMessage(app::ChatRole::user, QStringLiteral("what was that?"), nowSecs - 60)});
    fenceRoom.isRoom = true;
    fenceRoom.members = {QStringLiteral("me@example.test"), QStringLiteral("mina@example.test")};
    PaneRig rig({mix, longRoom, looks, fenceRoom});
    struct Place {
        const app::ChatThread* room;
        const char* name;
        QList<int> offsets;
    };
    const QList<Place> places = {{&mix, "mixed", {0, 3000, 9000}},
                                 {&longRoom, "long", {0, 18500, 60000}},
                                 {&looks, "looks", {0, 900, 1800}},
                                 {&fenceRoom, "fences", {0, 2000, 1000000}}};
    for (QSize size : {QSize(1280, 800), QSize(700, 800)}) {
        rig.window->resize(size);
        drain();
        for (const Place& place : places) {
            waitFor(rig.select(place.room->id), 60000);
            drain();
            for (int offset : place.offsets) {
                // Older items come in as the view nears them: asked again until it holds.
                for (int i = 0; i < 50 && rig.pane->list()->offset() != offset; ++i) {
                    rig.pane->list()->jumpTo(offset);
                    drain();
                }
                shot(rig.window.get(), QStringLiteral("chat-%1-%2-%3")
                                           .arg(QLatin1String(place.name))
                                           .arg(size.width())
                                           .arg(offset));
            }
        }
    }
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
    // --shots DIR: only the renders, for comparing looks between builds.
    const QStringList args = QApplication::arguments();
    if (args.size() == 3 && args[1] == u"--shots") {
        renders(nowSecs, messages.mid(kMessages - 300), args[2]);
        return 0;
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
    QStringListModel model(texts);
    QListView* peer = plainList(peerWindow);
    peer->setModel(&model);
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

    std::printf("resident memory after it: %.1f MB\n\n", rssKb() / 1024.0);

    window.hide();
    longRooms(nowSecs);
    markupTexts(nowSecs);
    std::printf("resident memory after all of it: %.1f MB\n", rssKb() / 1024.0);
    return 0;
}
