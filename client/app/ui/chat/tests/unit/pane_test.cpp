// The pane over a real chat service: following new content and the pill, thread
// switches, the empty views, the live chip and its stop, streamed answers updating one
// bubble, link clicks, markup shown as text.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <QScrollBar>
#include <QTest>

#include "chat/files/attachment_transfers.h"
#include "pane_fixture.h"
#include "ui/chat/bubbles.h"
#include "ui/chat/cards/attachment_view.h"
#include "ui/chat/live_ai.h"
#include "ui/chat/rich_text.h"
#include "url_recorder.h"

using namespace vq;
using namespace vq::chat;
using namespace vq::chat::test;
using app::ChatRole;

namespace {

TEST_F(PaneTest, AReplyWhileScrolledUpShowsThePill) {
    writeThread(chat("c1", 40));
    start();
    MessageList* list = pane->list();
    ASSERT_GT(list->maxExtent(), 600);
    EXPECT_EQ(list->offset(), 0);

    // At the bottom a reply is followed.
    change("c1", [&](app::ChatThread& t) {
        t.messages.append(message(ChatRole::assistant, "a reply at the bottom", now()));
    });
    time.advance(200);
    EXPECT_EQ(list->offset(), 0);
    EXPECT_FALSE(pane->pillShown());

    // 300 px up the list stays where it is and the pill shows.
    list->jumpTo(300);
    change("c1", [&](app::ChatThread& t) {
        t.messages.append(message(ChatRole::assistant, "a reply while scrolled up", now()));
    });
    time.advance(200);
    EXPECT_EQ(list->offset(), 300);
    EXPECT_TRUE(pane->pillShown());
    EXPECT_TRUE(pane->pill()->isVisible());
    shot(window.get(), QStringLiteral("pane-pill"));

    // Scrolling back within 40 px hides it.
    list->jumpTo(60);
    EXPECT_TRUE(pane->pillShown());
    list->jumpTo(39);
    EXPECT_FALSE(pane->pillShown());

    // A click on the pill goes to the bottom.
    list->jumpTo(300);
    change("c1", [&](app::ChatThread& t) {
        t.messages.append(message(ChatRole::assistant, "one more", now()));
    });
    ASSERT_TRUE(pane->pillShown());
    QTest::mouseClick(pane->pill(), Qt::LeftButton);
    EXPECT_FALSE(pane->pillShown());
    time.advance(200);
    EXPECT_EQ(list->offset(), 0);
}

TEST_F(PaneTest, AThreadSwitchJumpsToTheBottom) {
    writeThread(chat("older", 30, now() - 3600));
    writeThread(chat("newer", 30, now()));
    start();
    ASSERT_EQ(pane->state().current->id, QStringLiteral("newer"));
    MessageList* list = pane->list();
    list->jumpTo(400);
    change("newer", [&](app::ChatThread& t) {
        t.messages.append(message(ChatRole::assistant, "grows", now()));
    });
    ASSERT_TRUE(pane->pillShown()) << list->offset() << " " << list->maxExtent();

    // The current thread goes away: the service makes the other one current.
    vq::test::qtRun(service->deleteThread(QStringLiteral("newer")));
    settle();
    ASSERT_EQ(pane->state().current->id, QStringLiteral("older"));
    EXPECT_EQ(list->offset(), 0);
    EXPECT_FALSE(pane->pillShown());
}

TEST_F(PaneTest, NewChatInTheStartViewMakesAChat) {
    start();
    QPointer<QWidget> startView = pane->startView();
    ASSERT_TRUE(startView && startView->isVisible());
    auto* newChat = startView->findChild<QAbstractButton*>(QStringLiteral("newChatButton"));
    ASSERT_TRUE(newChat);
    QTest::mouseClick(newChat, Qt::LeftButton);
    ASSERT_TRUE(
        vq::waitFor([&] { return service->threads().size() == 1 && pane->state().current; }));
    settle();
    EXPECT_EQ(pane->state().current->id, service->threads().first()->id);
    // A new chat opens with the service's welcome.
    ASSERT_EQ(pane->state().messages.size(), 1);
    EXPECT_TRUE(pane->state().messages.first().text.startsWith(u8("Hi 👋")));
    EXPECT_FALSE(startView && startView->isVisible());
    EXPECT_TRUE(pane->list()->isVisible());
}

std::shared_ptr<app::AttachmentTransfer> transfer(const char* id, const char* thread,
                                                  const char* name) {
    auto t = std::make_shared<app::AttachmentTransfer>();
    t->id = QString::fromUtf8(id);
    t->threadId = QString::fromUtf8(thread);
    t->fileName = QString::fromUtf8(name);
    return t;
}

TEST_F(PaneTest, EmptyViewsAndAThreadWithOnlyATransfer) {
    start();
    EXPECT_FALSE(pane->state().current);
    EXPECT_TRUE(pane->startView()->isVisible());
    shot(window.get(), QStringLiteral("pane-start"));

    // A thread without messages, not busy, without transfers: the empty view.
    TearDown();
    SetUp();
    writeThread(chat("empty", 0));
    start();
    ASSERT_TRUE(pane->state().current);
    EXPECT_TRUE(pane->emptyView()->isVisible());
    EXPECT_FALSE(pane->list()->isVisible());
    // Its line under the title is shown whole, on one line at this width.
    const auto* sub = pane->emptyView()->findChild<QLabel*>(QStringLiteral("emptySub"));
    ASSERT_TRUE(sub);
    EXPECT_GE(sub->height(), sub->heightForWidth(sub->width()));
    EXPECT_LE(sub->heightForWidth(sub->width()), 2 * sub->fontMetrics().height());
    shot(window.get(), QStringLiteral("pane-empty"));

    // The same thread with a transfer of the service shows the list with its card.
    auto t = transfer("tr1", "empty", "plan.pdf");
    t->totalBytes = 10 * 1024 * 1024;
    t->doneBytes = 4 * 1024 * 1024;
    t->rate = 1024 * 1024;
    service->attachmentTransfers().start(t);
    settle();
    EXPECT_FALSE(pane->emptyView()->isVisible());
    EXPECT_TRUE(pane->list()->isVisible());
    ASSERT_EQ(pane->list()->builtCount(), 1);
    EXPECT_EQ(pane->list()->itemWidget(0)->objectName(), QStringLiteral("transferItem"));
    const auto* card = pane->list()->findChild<cards::TransferCard*>();
    ASSERT_TRUE(card);
    EXPECT_EQ(card->statusLine(),
              QStringLiteral("4.0 MB / 10.0 MB · 40% · 1.0 MB/s · 남은 시간 약 6초"));
    shot(window.get(), QStringLiteral("pane-transfer"));
}

TEST_F(PaneTest, TransferCardsCancelAndRetryThroughTheService) {
    writeThread(chat("c1", 0));
    start();
    // A batch upload: the first file running without a size, the second failed.
    auto running = transfer("a", "c1", "one.png");
    running->doneBytes = 2048;
    running->count = 2;
    service->attachmentTransfers().start(running);
    int retried = 0;
    auto failed = transfer("b", "c1", "two.png");
    failed->totalBytes = 4096;
    failed->doneBytes = 1024;
    failed->index = 2;
    failed->count = 2;
    failed->state = app::AttachmentTransfer::State::failed;
    failed->error = QStringLiteral("Exception: host went away");
    failed->retry = [&retried]() -> QCoro::Task<> {
        ++retried;
        co_return;
    };
    service->attachmentTransfers().start(failed);
    settle();
    ASSERT_EQ(pane->state().transfers.size(), 2);
    const auto cards = pane->list()->findChildren<cards::TransferCard*>();
    ASSERT_EQ(cards.size(), 2);
    shot(window.get(), QStringLiteral("pane-transfers"));

    const auto button = [&](cards::TransferCard* card, const QString& text) {
        for (auto* b : card->findChildren<QAbstractButton*>())
            if (b->isVisible() && (b->text() == text || b->toolTip() == text)) return b;
        return static_cast<QAbstractButton*>(nullptr);
    };
    const auto cardOf = [&](const QString& name) {
        for (auto* c : pane->list()->findChildren<cards::TransferCard*>())
            if (c->isVisible() && c->view().fileName == name) return c;
        return static_cast<cards::TransferCard*>(nullptr);
    };
    // Clicks a card's button once the card shows the status line.
    const auto press = [&](const char* name, const char* status, const char* text) {
        auto* card = cardOf(QString::fromUtf8(name));
        if (!card) return false;
        EXPECT_EQ(card->statusLine(), QString::fromUtf8(status)) << name;
        auto* b = button(card, QString::fromUtf8(text));
        if (!b) return false;
        QTest::mouseClick(b, Qt::LeftButton);
        settle();
        return true;
    };
    // The running one's close asks the service to stop it at its next check.
    ASSERT_TRUE(press("one.png", "2.0 KB 전송됨", "취소"));
    EXPECT_TRUE(running->cancelRequested);

    // The failed one shows its error and retries through the service: the card goes and
    // what the send left runs again.
    ASSERT_TRUE(press("two.png", "host went away", "재시도"));
    EXPECT_EQ(retried, 1);
    EXPECT_EQ(pane->state().transfers.size(), 1);

    // A running card follows its transfer in place; a failed one's cancel dismisses it.
    running->state = app::AttachmentTransfer::State::failed;
    running->error = QStringLiteral("stopped");
    service->notifyTransfers();
    settle();
    ASSERT_TRUE(press("one.png", "stopped", "취소"));
    EXPECT_TRUE(pane->state().transfers.isEmpty());
    EXPECT_TRUE(service->transfers().isEmpty());
}

TEST_F(PaneTest, TheLiveChipStopsABusyChatOnly) {
    writeThread(chat("c1", 2));
    app::ChatThread room = chat("r1", 2, now() - 600);
    room.isRoom = true;
    writeThread(room);
    start();
    ASSERT_EQ(pane->state().current->id, QStringLiteral("c1"));
    EXPECT_FALSE(pane->liveChip());

    service->turnLedger().enter(QStringLiteral("c1"));
    change("c1", [](app::ChatThread&) {});
    ASSERT_TRUE(pane->liveChip());
    EXPECT_TRUE(pane->liveChip()->isVisible());
    ASSERT_TRUE(pane->typingItem());
    shot(window.get(), QStringLiteral("pane-live"));
    QTest::mouseClick(pane->liveChip()->stopButton(), Qt::LeftButton);
    settle();
    EXPECT_EQ(paneAi.stopped, QStringList{QStringLiteral("c1")});

    // A busy room shows no chip (its marks are the room panel's).
    service->turnLedger().release(QStringLiteral("c1"));
    vq::test::qtRun(service->deleteThread(QStringLiteral("c1")));
    settle();
    ASSERT_EQ(pane->state().current->id, QStringLiteral("r1"));
    service->turnLedger().enter(QStringLiteral("r1"));
    change("r1", [](app::ChatThread&) {});
    EXPECT_TRUE(pane->state().busy);
    EXPECT_FALSE(pane->liveChip());
}

TEST_F(PaneTest, StreamedUpdatesRepaintOnlyTheirBubble) {
    writeThread(chat("c1", 20));
    start();
    service->turnLedger().enter(QStringLiteral("c1"));
    change("c1", [&](app::ChatThread& t) {
        t.messages.append(message(ChatRole::assistant, QString(), now()));
    });
    const int built = pane->list()->created();
    QList<QWidget*> others;
    for (int k = 0; k < 20; ++k) others.append(pane->messageItem(k));
    MessageItem* answer = pane->messageItem(20);
    ASSERT_TRUE(answer);
    for (int i = 1; i <= 50; ++i) {
        change("c1", [&](app::ChatThread& t) {
            t.messages.last().text = QStringLiteral("streaming ").repeated(i);
            if (i > 40) t.messages.last().actions = {{"Read", "notes.md"}};
        });
        time.advance(80);
    }
    EXPECT_EQ(pane->list()->created(), built);
    for (int k = 0; k < 20; ++k) EXPECT_EQ(pane->messageItem(k), others[k]) << k;
    EXPECT_EQ(pane->messageItem(20), answer);
    ASSERT_TRUE(answer->bubble());
    EXPECT_EQ(answer->bubble()->texts().first()->plainText(),
              QStringLiteral("streaming ").repeated(50));
    EXPECT_EQ(pane->list()->offset(), 0);
}

TEST_F(PaneTest, TwoLinkClicksWithin800MsOpenOneUrl) {
    UrlRecorder browser;
    app::ChatThread t = chat("c1", 0);
    t.messages.append(message(ChatRole::assistant,
                              "see https://example.com/docs and https://example.org/two", now()));
    writeThread(t);
    start();
    MessageItem* item = pane->messageItem(0);
    ASSERT_TRUE(item && item->bubble());
    RichText* text = item->bubble()->texts().first();
    ASSERT_EQ(text->links().size(), 2);
    auto clickLink = [&](int which, int holdMs = 0, QPoint drag = {}) {
        const QPoint at = text->rangeRect(text->links()[which].start + 3).center().toPoint();
        QTest::mousePress(text, Qt::LeftButton, {}, at);
        time.advance(holdMs);
        QTest::mouseRelease(text, Qt::LeftButton, {}, at + drag);
        settle();
    };
    clickLink(0);
    time.advance(300);
    clickLink(1);
    ASSERT_EQ(browser.opened.size(), 1);
    EXPECT_EQ(browser.opened[0], QUrl("https://example.com/docs"));
    time.advance(900);
    clickLink(1);
    ASSERT_EQ(browser.opened.size(), 2);
    EXPECT_EQ(browser.opened[1], QUrl("https://example.org/two"));

    // A drag of more than 4 px, or a press held over 500 ms, selects instead.
    time.advance(900);
    clickLink(0, 0, QPoint(6, 0));
    time.advance(900);
    clickLink(0, 600);
    EXPECT_EQ(browser.opened.size(), 2);
    // Far to the right of the line's end is no click on the link.
    time.advance(900);
    const QRectF end = text->caretRect(text->links()[1].end);
    const QPoint beyond(static_cast<int>(end.right()) + 40, static_cast<int>(end.center().y()));
    if (beyond.x() < text->width()) {
        QTest::mouseClick(text, Qt::LeftButton, {}, beyond);
        EXPECT_EQ(browser.opened.size(), 2);
    }
}

TEST_F(PaneTest, MarkupInAMessageIsShownAsWritten) {
    app::ChatThread t = chat("c1", 0);
    t.messages.append(message(ChatRole::user, "<b>x</b><img src=/x>", now() - 60));
    t.messages.append(message(ChatRole::assistant, "**bold** and <i>not italic</i>", now()));
    writeThread(t);
    start();
    RichText* mine = pane->messageItem(0)->bubble()->texts().first();
    EXPECT_EQ(mine->plainText(), QStringLiteral("<b>x</b><img src=/x>"));
    EXPECT_EQ(mine->accessibleName(), QStringLiteral("<b>x</b><img src=/x>"));
    RichText* answer = pane->messageItem(1)->bubble()->texts().first();
    EXPECT_EQ(answer->plainText(), QStringLiteral("bold and <i>not italic</i>"));
    const QImage image = shot(window.get(), QStringLiteral("pane-markup"));
    EXPECT_FALSE(image.isNull());
}

}  // namespace
