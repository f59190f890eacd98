// Long texts in the pane over a real chat service: a room opens with what its view shows
// and builds the rest turn by turn, a pane not shown builds nothing, a narrower window
// measures what the view shows at once and the rest later, keeping the user's place, find
// reaches a far hit turn by turn; and a text's width within a limit is the width it takes
// without one, capped.
#include <gtest/gtest.h>

#include <QScrollBar>
#include <QWheelEvent>

#include <algorithm>

#include "pane_fixture.h"
#include "ui/chat/bubbles.h"
#include "ui/chat/chat_text.h"
#include "ui/chat/rich_text.h"

using namespace vq;
using namespace vq::chat;
using namespace vq::chat::test;
using app::ChatRole;

namespace {

// Words and line breaks, `size` characters, each text its own.
QString wordsText(int seed, int size) {
    static const QStringList words = QStringLiteral(
                                         "the rates table export was late again and every "
                                         "number of March follows from it")
                                         .split(u' ');
    quint32 state = 2654435761u * static_cast<quint32>(seed + 1);
    auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    };
    QString s;
    int line = 0;
    while (s.size() < size) {
        const int count = 4 + static_cast<int>(next() % 12);
        for (int w = 0; w < count; ++w) {
            if (w > 0) s += u' ';
            s += words[static_cast<qsizetype>(next() % words.size())];
        }
        s += ++line % 5 == 0 ? QStringLiteral("\n\n") : QStringLiteral("\n");
    }
    s.truncate(size);
    return s;
}

class LongTexts : public PaneTest {
  protected:
    // A room of n texts of `size` characters that another member wrote, a minute apart.
    app::ChatThread longRoom(const QString& id, int n, int size, qint64 updated) {
        QList<app::ChatMessage> ms;
        for (int i = 0; i < n; ++i) {
            app::ChatMessage m(ChatRole::user, wordsText(i, size), now() - (n - i) * 60);
            m.sender = QStringLiteral("mina@example.test");
            ms.append(m);
        }
        app::ChatThread t(id, id, updated, ms);
        t.isRoom = true;
        return t;
    }
    // The height the list gives each built item, against the one it asks for now.
    static QList<std::pair<int, int>> heights(MessageList* list) {
        QList<std::pair<int, int>> out;
        const int cw = list->viewport()->width() - 2 * MessageList::kPadSide;
        for (int i = 0; i < list->builtCount(); ++i) {
            QWidget* w = list->itemWidget(i);
            out.append({w->height(), w->heightForWidth(cw)});
        }
        return out;
    }
    // Items whose height is the one they ask for at the list's width.
    static int measuredNow(MessageList* list) {
        int n = 0;
        for (const auto& [has, wants] : heights(list)) n += has == wants ? 1 : 0;
        return n;
    }
    // Runs the calls the list queued for later turns, one turn at a time.
    static void oneTurn(MessageList* list) {
        QCoreApplication::sendPostedEvents(list, QEvent::MetaCall);
    }
};

TEST_F(LongTexts, ARoomOpensWithWhatItsViewShowsAndBuildsTheRestTurnByTurn) {
    // Texts of 5,000 characters in a tall view: a few fill it, and a turn may build and
    // measure only as many as its weight allows.
    constexpr int kSize = 5000;
    writeThread(longRoom(QStringLiteral("long"), 12, kSize, now() - 3600));
    writeThread(chat(QStringLiteral("notes"), 3, now()));
    start(QSize(720, 6000));
    ASSERT_EQ(pane->state().current->id, QStringLiteral("notes"));
    MessageList* list = pane->list();
    const int vh = list->viewport()->height();
    const qsizetype perItem = MessageList::kItemWeight + kSize;
    const int perTurn = static_cast<int>((MessageList::kTurnWeight + perItem - 1) / perItem);

    // Opening it builds the newest texts until something stands above the view, and no
    // more.
    auto opening = service->selectThread(QStringLiteral("long"));
    ASSERT_EQ(pane->state().current->id, QStringLiteral("long"));
    const int first = list->builtCount();
    ASSERT_GE(first, 2);
    ASSERT_LT(first, 12);
    EXPECT_GT(list->verticalScrollBar()->value(), 0);
    int below = 0;
    for (int i = 0; i + 1 < first; ++i) below += list->itemWidget(i)->height();
    EXPECT_LT(below, vh) << "one text fewer would not fill the view";
    EXPECT_EQ(list->offset(), 0);

    // A screen and a half above it comes turn by turn, a turn's weight at a time.
    oneTurn(list);
    EXPECT_EQ(list->builtCount(), first + perTurn);
    for (int i = 0; i < 20; ++i) oneTurn(list);
    const int built = list->builtCount();
    EXPECT_LT(built, 12) << "the rest waits for the user";
    EXPECT_GE(list->verticalScrollBar()->value(), 1.5 * vh);
    settle();
    EXPECT_EQ(list->builtCount(), built);
    EXPECT_EQ(list->offset(), 0);
    ASSERT_TRUE(vq::test::qtRun(std::move(opening)));
}

TEST_F(LongTexts, APaneNotShownBuildsNothingUntilItIs) {
    writeThread(longRoom(QStringLiteral("long"), 6, 5000, now()));
    start();
    ASSERT_GT(pane->list()->builtCount(), 0);

    // A second pane over the same service, in a window not shown (another section).
    QWidget hiddenWindow;
    auto* col = new QVBoxLayout(&hiddenWindow);
    auto* other = new ChatPane(backend, time, builders, &hiddenWindow);
    col->addWidget(other);
    hiddenWindow.resize(720, 560);
    settle();
    change(QStringLiteral("long"), [&](app::ChatThread& t) {
        t.messages.append(message(ChatRole::assistant, wordsText(99, 5000), now()));
    });
    settle();
    EXPECT_EQ(other->list()->created(), 0);

    // Shown, it builds what its view shows, the newest first.
    hiddenWindow.show();
    settle();
    EXPECT_GT(other->list()->builtCount(), 0);
    EXPECT_EQ(other->messageItem(6)->spec().bubble.message.text,
              thread(QStringLiteral("long"))->messages.last().text);
    EXPECT_EQ(measuredNow(other->list()), other->list()->builtCount());
}

TEST_F(LongTexts, ANarrowerWindowMeasuresWhatTheViewShowsAtOnce) {
    writeThread(longRoom(QStringLiteral("long"), 10, 3000, now()));
    start(QSize(720, 560));
    MessageList* list = pane->list();
    // Every text built.
    for (int i = 0; i < 50 && list->builtCount() < 10; ++i) {
        list->jumpTo(list->maxExtent());
        settle();
    }
    ASSERT_EQ(list->builtCount(), 10);

    struct Case {
        const char* name;
        int width;      // of the window, narrower than a bubble's widest
        double offset;  // from the bottom, before
    };
    const Case cases[] = {{"at the bottom", 480, 0}, {"scrolled up", 440, 4000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        list->jumpTo(c.offset);
        settle();
        ASSERT_EQ(list->offset(), c.offset);
        ASSERT_EQ(measuredNow(list), 10);
        // The item at the view's top, and where it stands from the view's top.
        const int top = list->verticalScrollBar()->value();
        int anchor = -1;
        for (int i = 0; i < 10 && anchor < 0; ++i) {
            const QRect g = list->itemWidget(i)->geometry();
            if (g.top() <= top && g.bottom() >= top) anchor = i;
        }
        ASSERT_GE(anchor, 0);
        const int standsAt = list->itemWidget(anchor)->y() - top;
        // At the bottom the list stays at the bottom; scrolled up, what the user reads
        // stays where it is on screen.
        auto kept = [&] {
            if (c.offset == 0) return list->offset() == 0;
            return list->itemWidget(anchor)->y() - list->verticalScrollBar()->value() == standsAt;
        };

        // The window's new width reaches the list, and nothing else runs yet.
        window->resize(c.width, 560);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        ASSERT_LT(list->viewport()->width(), 520);
        EXPECT_TRUE(kept());
        // What the view shows is measured at the new width; texts away from it wait.
        const int value = list->verticalScrollBar()->value();
        const QList<std::pair<int, int>> now = heights(list);
        for (int i = 0; i < 10; ++i) {
            const QRect g = list->itemWidget(i)->geometry();
            if (g.bottom() >= value && g.top() <= value + list->viewport()->height()) {
                EXPECT_EQ(now[i].first, now[i].second) << "item " << i << " in view";
            }
        }
        EXPECT_LT(measuredNow(list), 10);
        // Later turns measure the rest.
        settle();
        EXPECT_EQ(measuredNow(list), 10);
        EXPECT_TRUE(kept());
    }
}

TEST_F(LongTexts, FindTakesTheViewToAFarHitTurnByTurn) {
    writeThread(longRoom(QStringLiteral("long"), 30, 20000, now()));
    start();
    MessageList* list = pane->list();
    const int before = list->builtCount();
    ASSERT_LT(before, 30);

    // One of the oldest texts, a find hit: the texts down to it, and one above it for
    // its top to go to 0.3 of the view, are built a turn at a time.
    pane->revealMessage(2, 0.3, 0);
    EXPECT_LE(list->builtCount(), before + 1);
    // A new message at the bottom on the way: the reveal follows its text.
    change(QStringLiteral("long"), [&](app::ChatThread& t) {
        t.messages.append(message(ChatRole::assistant, QStringLiteral("a reply meanwhile"), now()));
    });
    for (int i = 0; i < 100 && list->builtCount() < 30; ++i) oneTurn(list);
    ASSERT_TRUE(pane->messageItem(2));
    settle();
    time.advance(20);
    const int top = pane->messageItem(2)->mapTo(list->viewport(), QPoint(0, 0)).y();
    EXPECT_NEAR(top, 0.3 * list->viewport()->height(), 2);

    // The wheel turned while a far hit is still being reached: the user's scrolling
    // wins, the rest of the way is not built.
    list->reset();
    settle();
    const int afresh = list->builtCount();
    ASSERT_LT(afresh, 30);
    pane->revealMessage(0, 0.3, 0);
    QWheelEvent wheel(QPointF(50, 50), list->viewport()->mapToGlobal(QPointF(50, 50)), QPoint(),
                      QPoint(0, 120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(list->viewport(), &wheel);
    settle();
    time.advance(20);
    EXPECT_LT(list->builtCount(), 30);
    EXPECT_FALSE(pane->messageItem(0));
}

// Another member may post 64,000 characters of empty fences: thousands of code blocks
// would take seconds and hundreds of megabytes. A bubble builds a bounded number of
// parts and shows the rest of the text as it was written; a text of a few blocks looks
// as it did.
TEST_F(LongTexts, AMessageOfThousandsOfFencesBuildsBoundedPartsAndShowsItWhole) {
    QString fences;
    while (fences.size() < 64000) fences += QStringLiteral("```\n```\n");
    const QString few =
        QStringLiteral("Two steps:\n```sh\nmake\n```\nthen\n```sh\nmake install\n```\nand done.");
    app::ChatThread room(
        QStringLiteral("fences"), QStringLiteral("fences"), now(),
        {message(ChatRole::user, fences, now() - 120), message(ChatRole::user, few, now() - 60)});
    room.messages[0].sender = QStringLiteral("mina@example.test");
    room.isRoom = true;
    writeThread(room);
    start();
    settle();
    ASSERT_EQ(pane->state().current->id, QStringLiteral("fences"));
    ASSERT_TRUE(pane->messageItem(0) && pane->messageItem(1))
        << pane->list()->builtCount() << " built";

    MessageBubble* ordinary = pane->messageItem(1)->bubble();
    EXPECT_EQ(ordinary->codeBlocks().size(), 2);
    ASSERT_EQ(ordinary->texts().size(), 3);
    EXPECT_EQ(ordinary->texts().last()->plainText(), QStringLiteral("and done."));

    MessageBubble* many = pane->messageItem(0)->bubble();
    const qsizetype blocks = many->codeBlocks().size();
    EXPECT_GT(blocks, 0);
    EXPECT_LE(blocks + many->texts().size(), 64);
    ASSERT_EQ(many->texts().size(), 1);
    // The fences the blocks did not take, each as written.
    const QString rest = many->texts().last()->plainText();
    EXPECT_EQ(rest.count(QStringLiteral("```")) + 2 * blocks, fences.count(QStringLiteral("```")));
    EXPECT_TRUE(rest.startsWith(QStringLiteral("```\n```")));
    EXPECT_TRUE(fences.trimmed().endsWith(rest));
}

TEST(RichTextWidth, WithinALimitItIsTheWidthWithoutOneCapped) {
    auto env = std::make_shared<PaneEnv>();
    const QStringList texts = {
        u8("short one"),
        u8("short one   "),
        u8("two\nlines here  "),
        u8("ab\tcd\t"),
        u8("a much longer line that wraps at any width a bubble has, and then some more"),
        u8("환율 표가 하루 늦게 갱신되어서   "),
        u8("line\u2028separated text that is a little longer\u2028x"),
        u8("**bold** and `code` and https://example.com/a_(b), then @mina"),
        u8("😀 emoji and tabs\t\tat the end\t"),
        QString(),
        wordsText(3, 3000),
    };
    for (const QString& text : texts) {
        RichText t(env);
        t.setRuns(styleRuns(text), {14, 1.45, &VqColors::textPrimary});
        RichText reference(env);
        reference.setRuns(styleRuns(text), {14, 1.45, &VqColors::textPrimary});
        const int natural = reference.naturalWidth();
        for (int limit : {1, 20, 37, 66, 67, 70, 80, 97, 100, 160, 250, 320, 494, 1000}) {
            EXPECT_EQ(t.widthWithin(limit), std::min(limit, natural))
                << text.left(40).toStdString() << " within " << limit;
            // Measured at the limit as laid out for it.
            EXPECT_EQ(t.heightForWidth(limit), reference.heightForWidth(limit));
        }
    }
}

}  // namespace
