// What a user does in the pane that reaches the rest of the app, over the backend the app
// builds and a real chat service: the selection menu's Highlight and Ask AI on a selected
// word, the bubble's menu on a right click or a long press anywhere on the bubble (one
// menu at a time), a guide message's button, the notice of an AI host that
// withdrew its AI (each app step running whatever another does), and the names, badges and
// mentions the bubbles show.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QMenu>
#include <QSet>
#include <QSignalSpy>
#include <QTest>

#include <chrono>
#include <ostream>
#include <stdexcept>

#include "pane_fixture.h"
#include "ui/chat/bubble_menus.h"
#include "ui/chat/bubbles.h"
#include "ui/chat/chat_widgets.h"
#include "ui/chat/rich_text.h"
#include "ui/vq_label.h"
#include "url_recorder.h"
#include "util/signal_wait.h"

using namespace vq;
using namespace vq::chat;
using namespace vq::chat::test;
using app::ChatRole;
using app::Json;

namespace {

class PaneActionsTest : public PaneTest {
  protected:
    // A right click at a point of `w`, through the window as the desktop sends it (the
    // press, then the context menu event, then the release).
    void rightClickAt(QWidget* w, QPoint p) {
        QTest::mouseClick(window->windowHandle(), Qt::RightButton, {}, w->mapTo(window.get(), p));
        settle();
    }
    void rightClick(RichText* text, int at) {
        rightClickAt(text, text->rangeRect(at).center().toPoint());
    }
    // A double click on a text's character `at`: it selects the word there.
    void doubleClick(RichText* text, int at) {
        const QPoint p = text->rangeRect(at).center().toPoint();
        QTest::mouseDClick(window->windowHandle(), Qt::LeftButton, {},
                           text->mapTo(window.get(), p));
        settle();
    }
    // The visible popups: the selection menu, the bubble's menu.
    static QList<QWidget*> popups() {
        QList<QWidget*> out;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->isVisible() && (qobject_cast<SelectionMenu*>(w) || qobject_cast<QMenu*>(w)))
                out.append(w);
        return out;
    }
    // A left click on a menu item, through the menu's window.
    static void choose(SelectionMenu* menu, const QString& key) {
        auto* item = menu->findChild<QAbstractButton*>(key);
        ASSERT_TRUE(item) << key.toStdString();
        QTest::mouseClick(menu->windowHandle(), Qt::LeftButton, {},
                          item->mapTo(menu, item->rect().center()));
        settle();
    }
    // The device follows a shared AI host (vid 9, "studio") that still shares its AI.
    void followSharedHost() {
        app::coordinator::RemoteDevice own, host;
        own.virtualId = 5;
        host.virtualId = 9;
        host.deviceName = QStringLiteral("studio");
        host.sharedFromAccount = 99;
        host.sharedCapabilities = 8 | 16;
        core.own = own;
        core.others = {host};
        {
            QFile f(chatDir() + QStringLiteral("/chat_config.json"));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write(R"({"remoteHostVid":9,"remoteHostName":"studio","hostPickedBy":"user"})");
        }
        ASSERT_TRUE(vq::test::qtRun(service->loadConfig()));
    }
    Json threadFile(const QString& id) const {
        QFile f(chatDir() + QStringLiteral("/chat_threads/") + id + QStringLiteral(".json"));
        if (!f.open(QIODevice::ReadOnly)) return Json();
        return Json::parse(f.readAll().toStdString(), nullptr, false);
    }
};

// "rates" in the answer: a double click selects it and opens the selection menu alone;
// Highlight stores it in the thread file and the bubble paints it; the menu then offers
// Unhighlight; Ask AI opens a new chat that asks about it.
TEST_F(PaneActionsTest, TheSelectionMenuHighlightsAndAsksTheAi) {
    app::ChatThread t = chat("c1", 0);
    t.messages.append(message(ChatRole::user, "why do the March numbers differ?", now() - 60));
    t.messages.append(message(ChatRole::assistant, "The rates table was a day late.", now()));
    writeThread(t);
    start();
    auto text = [&] { return pane->messageItem(1)->bubble()->texts().first(); };
    constexpr int kRates = 4;  // "The rates …"

    doubleClick(text(), kRates + 1);
    EXPECT_EQ(text()->selectedText(), QStringLiteral("rates"));
    ASSERT_EQ(popups().size(), 1);
    auto* menu = qobject_cast<SelectionMenu*>(popups().first());
    ASSERT_TRUE(menu);
    EXPECT_EQ(menu->keys(), (QStringList{"copy", "highlight", "copyAll", "askAi", "otherAi"}));
    EXPECT_EQ(menu->findChild<QAbstractButton*>("highlight")->text(), QStringLiteral("Highlight"));
    // The first click on an item is the item's.
    choose(menu, QStringLiteral("highlight"));
    ASSERT_TRUE(vq::waitFor([&] {
        return threadFile("c1")["messages"][1].value("hl", Json::array()) == Json::array({"rates"});
    }));
    settle();
    const QColor red = text()->formatAt(kRates).background().color();
    EXPECT_EQ(red, QColor(0xFF, 0x4D, 0x4D, 85));
    EXPECT_EQ(text()->formatAt(kRates - 2).background().style(), Qt::NoBrush);
    shot(window.get(), QStringLiteral("pane-highlight"));

    doubleClick(text(), kRates + 1);
    ASSERT_EQ(popups().size(), 1);
    menu = qobject_cast<SelectionMenu*>(popups().first());
    ASSERT_TRUE(menu);
    EXPECT_EQ(menu->findChild<QAbstractButton*>("highlight")->text(),
              QStringLiteral("Unhighlight"));
    choose(menu, QStringLiteral("askAi"));
    const QString asked = u8("다음 내용에 대해 알려줘:\n\nrates");
    ASSERT_TRUE(vq::waitFor([&] {
        return pane->state().current && pane->state().current->id != u"c1" &&
               !pane->state().messages.isEmpty() && pane->state().messages.last().text == asked;
    }));
    ASSERT_EQ(ai.turns.size(), 1);
    EXPECT_EQ(ai.turns[0].text, asked);
    const QString id = pane->state().current->id;
    EXPECT_EQ(QString::fromStdString(threadFile(id)["messages"].back().value("text", "")), asked);
    settle();
    MessageItem* question = pane->messageItem(static_cast<int>(pane->state().messages.size()) - 1);
    ASSERT_TRUE(question && question->bubble());
    EXPECT_TRUE(question->bubble()->mine());
    EXPECT_EQ(question->bubble()->texts().first()->plainText(), asked);
    shot(window.get(), QStringLiteral("pane-ask-ai"));
}

// The bubble's own menu ("Copy message", "Copy link address") opens on a right click
// anywhere on the bubble: its text, a link in it, its margin; and at the start of a long
// press on its text. Selecting text by a drag opens the selection menu instead. Only one
// menu is ever open: the next one closes the one before.
TEST_F(PaneActionsTest, TheBubbleMenuOnTheTextTheLinkAndTheMargin) {
    app::ChatThread t = chat("c1", 0);
    t.messages.append(
        message(ChatRole::assistant, "The rates are at https://example.com/rates today.", now()));
    writeThread(t);
    start();
    MessageBubble* bubble = pane->messageItem(0)->bubble();
    ASSERT_TRUE(bubble);
    RichText* text = bubble->texts().first();
    ASSERT_EQ(text->links().size(), 1);
    const auto bubbleMenu = [&]() -> QMenu* {
        const QList<QWidget*> open = popups();
        if (open.size() != 1) return nullptr;
        auto* m = qobject_cast<QMenu*>(open.first());
        return m && m->objectName() == u"bubbleMenu" ? m : nullptr;
    };
    const auto items = [](QMenu* m) {
        QStringList out;
        for (QAction* a : m->actions()) out << a->text();
        return out;
    };
    const QStringList want{QStringLiteral("Copy message"), QStringLiteral("Copy link address")};
    const QPoint margin(text->geometry().left() - 4, text->geometry().center().y());
    ASSERT_GE(margin.x(), 1);
    const struct {
        const char* where;
        std::function<void()> open;
    } rightClicks[] = {
        {"the text", [&] { rightClick(text, 1); }},
        {"the link", [&] { rightClick(text, text->links()[0].start + 3); }},
        {"the margin", [&] { rightClickAt(bubble, margin); }},
    };
    for (const auto& c : rightClicks) {
        SCOPED_TRACE(c.where);
        c.open();
        QMenu* menu = bubbleMenu();
        ASSERT_TRUE(menu);
        EXPECT_EQ(items(menu), want);
        EXPECT_FALSE(text->hasSelection());
        shot(menu,
             QStringLiteral("pane-bubble-menu-") + QString::fromLatin1(c.where).section(u' ', 1));
        menu->close();
        settle();
    }

    // A drag over "rates" selects it: the selection menu, alone.
    const QPoint from = text->rangeRect(4).center().toPoint();
    const QPoint to = text->rangeRect(9).center().toPoint();
    QTest::mousePress(window->windowHandle(), Qt::LeftButton, {}, text->mapTo(window.get(), from));
    QTest::mouseMove(window->windowHandle(), text->mapTo(window.get(), to));
    QTest::mouseRelease(window->windowHandle(), Qt::LeftButton, {}, text->mapTo(window.get(), to));
    settle();
    EXPECT_EQ(text->selectedText(), QStringLiteral("rates"));
    ASSERT_EQ(popups().size(), 1);
    ASSERT_TRUE(qobject_cast<SelectionMenu*>(popups().first()));
    // A right click now closes the selection menu (a click outside a popup does, and the
    // desktop may hand the press on); then one gets the bubble's menu, never both.
    rightClick(text, 1);
    EXPECT_LE(popups().size(), 1);
    if (popups().isEmpty()) rightClick(text, 1);
    QMenu* menu = bubbleMenu();
    ASSERT_TRUE(menu);
    // The selection menu opened from the keyboard's menu key over a new selection, while
    // the bubble's is open, closes the bubble's.
    text->selectWordAt(5);
    QContextMenuEvent key(QContextMenuEvent::Keyboard, QPoint(2, 2),
                          text->mapToGlobal(QPoint(2, 2)));
    QApplication::sendEvent(text, &key);
    settle();
    ASSERT_EQ(popups().size(), 1);
    ASSERT_TRUE(qobject_cast<SelectionMenu*>(popups().first()));
    popups().first()->close();
    text->clearSelection();
    settle();

    // A long press on the link: the bubble's menu once 500 ms passed, and no link opened.
    UrlRecorder browser;
    const QPoint onLink = text->rangeRect(text->links()[0].start + 3).center().toPoint();
    QTest::mousePress(text, Qt::LeftButton, {}, onLink);
    time.advance(499);
    settle();
    EXPECT_TRUE(popups().isEmpty());
    time.advance(1);
    settle();
    menu = bubbleMenu();
    ASSERT_TRUE(menu);
    EXPECT_EQ(items(menu), want);
    QTest::mouseRelease(text, Qt::LeftButton, {}, onLink);
    settle();
    EXPECT_TRUE(browser.opened.isEmpty());
    // "Copy link address" puts the link on the clipboard and says so.
    QAction* links = menu->findChild<QAction*>(QStringLiteral("links"));
    ASSERT_TRUE(links);
    links->trigger();
    settle();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("https://example.com/rates"));
}

// A guide message's button hands its action to the guide actions the home shell takes.
TEST_F(PaneActionsTest, AGuideButtonGoesToTheGuideActions) {
    app::ChatThread t(QStringLiteral("guide_1_start"), QStringLiteral("Start here"), now(), {});
    t.guide = true;
    app::ChatMessage m = message(ChatRole::assistant, "Ask right here.", now());
    m.guideAction = QStringLiteral("chat-new");
    m.guideActionLabel = QStringLiteral("Open a new chat");
    t.messages.append(m);
    writeThread(t);
    start();
    ASSERT_TRUE(
        vq::waitFor([&] { return pane->messageItem(0) && pane->messageItem(0)->bubble(); }));
    auto* button = pane->messageItem(0)->bubble()->findChild<QAbstractButton*>("guideAction");
    ASSERT_TRUE(button);
    EXPECT_EQ(button->text(), QStringLiteral("Open a new chat"));
    QSignalSpy tick(&guides, &app::rooms::GuideActions::tickChanged);
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(tick.count(), 1);
    EXPECT_EQ(guides.take(), QStringLiteral("chat-new"));
}

// The columns of `r` in `image` that hold ink (a channel more than 40 from `ground`),
// looked for between rows `top` and `bottom` of `r` and columns `from` to `to`.
std::pair<int, int> inkColumns(const QImage& image, QRect r, QColor ground, int top, int bottom,
                               int from, int to) {
    int first = -1, last = -1;
    for (int x = from; x <= to; ++x)
        for (int y = top; y <= bottom; ++y) {
            const QColor c = image.pixelColor(r.left() + x, r.top() + y);
            if (std::max({std::abs(c.red() - ground.red()), std::abs(c.green() - ground.green()),
                          std::abs(c.blue() - ground.blue())}) > 40) {
                if (first < 0) first = x;
                last = x;
                break;
            }
        }
    return {first, last};
}

// Compact density makes the guide button lower (32) but keeps its 12 at the sides: the
// icon and the label sit 12 inside the outline, measured on the drawn bubble.
TEST_F(PaneActionsTest, TheGuideButtonKeepsItsSidePaddingInCompactDensity) {
    app::ChatThread t(QStringLiteral("guide_1_start"), QStringLiteral("Start here"), now(), {});
    t.guide = true;
    app::ChatMessage m = message(ChatRole::assistant, "Ask right here.", now());
    m.guideAction = QStringLiteral("chat-new");
    m.guideActionLabel = QStringLiteral("Open a new chat");
    t.messages.append(m);
    writeThread(t);
    start();
    ASSERT_TRUE(
        vq::waitFor([&] { return pane->messageItem(0) && pane->messageItem(0)->bubble(); }));
    auto* button = pane->messageItem(0)->bubble()->findChild<QAbstractButton*>("guideAction");
    ASSERT_TRUE(button);
    const QImage image = shot(window.get(), QStringLiteral("chat-guide-button-compact"));
    const QRect r(button->mapTo(window.get(), QPoint(0, 0)), button->size());
    EXPECT_EQ(r.height(), 32);
    // Within the straight part of the outline (radius 8), inside its one-pixel line.
    const QColor ground = image.pixelColor(r.left() + 2, r.center().y());
    const auto [first, last] = inkColumns(image, r, ground, 8, r.height() - 9, 2, r.width() - 3);
    ASSERT_GE(first, 0) << "nothing drawn in the button";
    const int left = first - 1, right = r.width() - 2 - last;
    // The icon's drawing keeps a little air of its own; the label's last glyph ends about
    // where its advance does.
    EXPECT_GE(left, 12);
    EXPECT_LE(left, 15);
    EXPECT_GE(right, 11);
    EXPECT_LE(right, 14);
}

// The host of another account withdraws its AI: on the next change of the app state the
// pane shows the notice once, clears it (the device follows the account again) and opens
// the settings so the user picks another AI.
TEST_F(PaneActionsTest, AWithdrawnHostIsNoticedOnceAndOpensTheSettings) {
    int settings = 0;
    builders->config = [&settings](ChatPane&) { ++settings; };
    writeThread(chat("c1", 2));
    start();
    followSharedHost();
    SnackHost* snacks = SnackHost::of(pane);
    ASSERT_TRUE(snacks);
    QStringList shown;
    QObject listening;  // the connection goes with the test
    QObject::connect(snacks, &SnackHost::toastShown, &listening,
                     [&shown](const QString& s) { shown.append(s); });

    // Still granted: nothing to say.
    emit paneCore.changed();
    settle();
    EXPECT_TRUE(shown.isEmpty());
    EXPECT_EQ(settings, 0);

    core.others[0].sharedCapabilities = 16;
    emit paneCore.changed();
    const QString notice =
        QStringLiteral("studio의 AI 공유가 해제되었습니다. 사용할 AI를 다시 선택해 주세요.");
    ASSERT_TRUE(vq::waitFor([&] { return settings == 1; }));
    EXPECT_EQ(shown, QStringList{notice});
    EXPECT_FALSE(service->hostRevokedNotice());
    EXPECT_FALSE(service->config().remoteHostVid);
    shot(window.get(), QStringLiteral("chat-host-withdrawn"));
    emit paneCore.changed();
    settle();
    EXPECT_EQ(settings, 1);
    EXPECT_EQ(shown.size(), 1);
}

// A backend whose app steps can go wrong, one at a time: the step in `trouble` throws,
// or, with `hang`, waits until release(); every step that ends is noted.
class TroubledPaneBackend final : public ServicePaneBackend {
  public:
    using ServicePaneBackend::ServicePaneBackend;
    QString trouble;
    bool hang = false;
    QStringList ended;
    void release() { emit gate_.fired(); }

    QCoro::Task<> ensureServer() override {
        co_await before(QStringLiteral("ensureServer"));
        co_await ServicePaneBackend::ensureServer();
        ended.append(QStringLiteral("ensureServer"));
    }
    QCoro::Task<> reconcileHostAvailability() override {
        co_await before(QStringLiteral("reconcileHostAvailability"));
        co_await ServicePaneBackend::reconcileHostAvailability();
        ended.append(QStringLiteral("reconcileHostAvailability"));
    }
    QCoro::Task<> syncAccountHost() override {
        co_await before(QStringLiteral("syncAccountHost"));
        co_await ServicePaneBackend::syncAccountHost();
        ended.append(QStringLiteral("syncAccountHost"));
    }

  private:
    QCoro::Task<> before(QString step) {
        if (step != trouble) co_return;
        if (!hang) throw std::runtime_error("no overlay address yet");
        co_await app::waitAny(&gate_, std::chrono::minutes(5));
    }
    app::AnyOf gate_;
};

struct AppTrouble {
    const char* step;
    bool hang;
};

void PrintTo(const AppTrouble& t, std::ostream* os) {
    *os << t.step << (t.hang ? " hangs" : " throws");
}

class AppStepsTest : public PaneActionsTest, public ::testing::WithParamInterface<AppTrouble> {};

// An app notice starts the server, the withdrawn-host check and the host sync each on its
// own: one that fails is logged and one that hangs holds nothing up; the others still end,
// and the withdrawn host is still noticed and the settings opened.
TEST_P(AppStepsTest, EachAppStepRunsWhateverAnotherDoes) {
    const AppTrouble trouble = GetParam();
    int settings = 0;
    builders->config = [&settings](ChatPane&) { ++settings; };
    writeThread(chat("c1", 2));
    TroubledPaneBackend* troubled = nullptr;
    start(QSize(720, 560), [&](app::ChatService& s) {
        auto b = std::make_shared<TroubledPaneBackend>(s, paneCore, guides, &paneAi);
        troubled = b.get();
        return b;
    });
    followSharedHost();
    // The pane's own start is over: the trouble begins with the next notice.
    settle();
    troubled->ended.clear();
    troubled->trouble = QString::fromLatin1(trouble.step);
    troubled->hang = trouble.hang;
    core.others[0].sharedCapabilities = 16;  // the host withdrew its AI
    emit paneCore.changed();

    QStringList others = {QStringLiteral("ensureServer"),
                          QStringLiteral("reconcileHostAvailability"),
                          QStringLiteral("syncAccountHost")};
    others.removeOne(troubled->trouble);
    ASSERT_TRUE(vq::waitFor([&] { return troubled->ended.size() == 2; }))
        << troubled->ended.join(", ").toStdString();
    EXPECT_EQ(QSet<QString>(troubled->ended.begin(), troubled->ended.end()),
              QSet<QString>(others.begin(), others.end()));
    if (troubled->trouble != QLatin1String("reconcileHostAvailability")) {
        EXPECT_TRUE(vq::waitFor([&] { return settings == 1; })) << "the withdrawn host noticed";
        EXPECT_FALSE(service->config().remoteHostVid);
    }
    if (trouble.hang) {
        EXPECT_FALSE(troubled->ended.contains(troubled->trouble));
        troubled->release();
        EXPECT_TRUE(vq::waitFor([&] { return troubled->ended.size() == 3; }));
    } else {
        EXPECT_TRUE(paneCore.lines.contains(
            QStringLiteral("chat pane: app notice: no overlay address yet")))
            << paneCore.lines.join("\n").toStdString();
    }
    // The round is over: the next notice starts all three again.
    troubled->trouble.clear();
    troubled->ended.clear();
    emit paneCore.changed();
    EXPECT_TRUE(vq::waitFor([&] { return troubled->ended.size() == 3; }))
        << troubled->ended.join(", ").toStdString();
}

INSTANTIATE_TEST_SUITE_P(OneStepInTrouble, AppStepsTest,
                         ::testing::Values(AppTrouble{"ensureServer", false},
                                           AppTrouble{"reconcileHostAvailability", false},
                                           AppTrouble{"syncAccountHost", false},
                                           AppTrouble{"ensureServer", true},
                                           AppTrouble{"reconcileHostAvailability", true},
                                           AppTrouble{"syncAccountHost", true}),
                         [](const ::testing::TestParamInfo<AppTrouble>& info) {
                             return std::string(info.param.hang ? "Hangs_" : "Throws_") +
                                    info.param.step;
                         });

// In a room: another person's line, an AI query and a quote of the line carry the
// sender's short name, a bot's answer its badge with the bot's name, and mentions are
// orange, the signed-in user's on an orange ground.
TEST_F(PaneActionsTest, BubblesNameSendersAndBotsAndPaintMentions) {
    QList<app::ChatQuote> quoted;
    builders->quote = [&quoted](const QString&, const app::ChatQuote& q) { quoted.append(q); };
    const QString other = QStringLiteral("averylongname@example.test");
    app::ChatThread room(QStringLiteral("r1"), QStringLiteral("Plan"), now(), {});
    room.isRoom = true;
    room.members = {kEmail, other, QStringLiteral("guest@example.test")};
    room.bots = {{5, kEmail, QStringLiteral("studio"), QStringLiteral("mine")}};
    app::ChatMessage asked =
        message(ChatRole::user, "@owner can you check, with @guest?", now() - 120);
    asked.sender = other;
    app::ChatMessage query =
        message(ChatRole::assistant, "Which rates apply in March?", now() - 90);
    query.kind = QStringLiteral("ai_query");
    query.sender = other;
    app::ChatMessage answer =
        message(ChatRole::assistant, "@averyl… done: the rates were late.", now() - 60);
    answer.botLabel = QStringLiteral("owner(studio)");
    answer.botBadge = u8("내 AI");
    room.messages = {asked, query, answer};
    writeThread(room);
    start();
    ASSERT_TRUE(vq::test::qtRun(service->selectThread(QStringLiteral("r1"))));
    settle();

    MessageBubble* first = pane->messageItem(0)->bubble();
    ASSERT_TRUE(first);
    auto* sender = first->findChild<VqLabel*>("senderName");
    ASSERT_TRUE(sender);
    EXPECT_EQ(sender->text(), u8("averyl…"));
    RichText* text = first->texts().first();
    // "@owner" is the signed-in user: orange on an orange ground; "@guest" orange only.
    EXPECT_EQ(text->formatAt(1).foreground().color(), kAiOrange);
    EXPECT_EQ(text->formatAt(1).background().color(), QColor(0xFF, 0x98, 0x01, 41));
    const int guest = static_cast<int>(asked.text.indexOf(u"@guest"));
    EXPECT_EQ(text->formatAt(guest + 1).foreground().color(), kAiOrange);
    EXPECT_EQ(text->formatAt(guest + 1).background().style(), Qt::NoBrush);
    EXPECT_NE(text->formatAt(8).foreground().color(), kAiOrange);  // "can"
    first->openSelectionMenu(nullptr, QPoint());
    auto* menu = first->findChild<SelectionMenu*>();
    ASSERT_TRUE(menu);
    ASSERT_TRUE(menu->trigger(QStringLiteral("quote")));
    ASSERT_EQ(quoted.size(), 1);
    EXPECT_EQ(quoted[0].speaker, u8("averyl…"));
    EXPECT_FALSE(quoted[0].fromAi);

    const auto labels = [&](int k) {
        QStringList out;
        for (auto* l : pane->messageItem(k)->bubble()->findChildren<VqLabel*>())
            out.append(l->text());
        for (auto* p : pane->messageItem(k)->bubble()->findChildren<PillLabel*>())
            out.append(p->text());
        return out;
    };
    EXPECT_TRUE(labels(1).contains(u8("averyl…'s AI asks the room's other AIs")))
        << labels(1).join(" | ").toStdString();
    EXPECT_TRUE(labels(2).contains(QStringLiteral("owner(studio)")));
    EXPECT_TRUE(labels(2).contains(QStringLiteral("studio AI")))
        << labels(2).join(" | ").toStdString();
    shot(window.get(), QStringLiteral("pane-bubble-names"), QSize(720, 620));
}

// The bubbles already shown follow the room's roster: a member or a bot that joins turns
// its "@" name orange in place, and one that leaves turns it plain again.
TEST_F(PaneActionsTest, MentionsFollowTheRoomsMembersAndBots) {
    const QString guest = QStringLiteral("guest@example.test");
    app::ChatThread room(QStringLiteral("r1"), QStringLiteral("Plan"), now(), {});
    room.isRoom = true;
    room.members = {kEmail};
    const QString said = QStringLiteral("@owner, ask @guest and @studio about the rates.");
    room.messages = {message(ChatRole::user, said, now() - 60)};
    writeThread(room);
    start();
    ASSERT_TRUE(vq::test::qtRun(service->selectThread(QStringLiteral("r1"))));
    settle();
    MessageBubble* bubble = pane->messageItem(0)->bubble();
    ASSERT_TRUE(bubble);
    const int atGuest = static_cast<int>(said.indexOf(u"@guest"));
    const int atStudio = static_cast<int>(said.indexOf(u"@studio"));
    const auto orange = [&](int at) {
        return bubble->texts().first()->formatAt(at + 1).foreground().color() == kAiOrange;
    };
    const struct {
        const char* step;
        std::function<void(app::ChatThread&)> change;
        bool guestOrange, studioOrange;
        const char* shotName;
    } steps[] = {
        {"before anyone joined", nullptr, false, false, "chat-mention-before-join"},
        {"the guest joined", [&](app::ChatThread& t) { t.members.append(guest); }, true, false,
         "chat-mention-after-join"},
        {"the bot joined",
         [&](app::ChatThread& t) {
             t.bots = {{7, kEmail, QStringLiteral("studio"), QStringLiteral("mine")}};
         },
         true, true, nullptr},
        {"the guest left", [&](app::ChatThread& t) { t.members.removeAll(guest); }, false, true,
         nullptr},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.step);
        if (s.change) change(QStringLiteral("r1"), s.change);
        settle();
        // The same bubble, repainted.
        ASSERT_EQ(pane->messageItem(0)->bubble(), bubble);
        EXPECT_TRUE(orange(0)) << "the signed-in user is always named";
        EXPECT_EQ(orange(atGuest), s.guestOrange);
        EXPECT_EQ(orange(atStudio), s.studioOrange);
        if (s.shotName) shot(window.get(), QString::fromLatin1(s.shotName), QSize(720, 360));
    }
}

}  // namespace
