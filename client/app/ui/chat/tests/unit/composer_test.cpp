// The composer, find, the model sheet and the upload dialog in a real pane over a real
// chat service on fixture threads; fakes only for the AI's stop and model calls, the
// meeting recorder and the upload gate, which do not run here.
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QInputMethodEvent>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPointer>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <QVariantAnimation>

#include <sys/stat.h>

#include <functional>

#include "chat/wire_marker.h"
#include "i18n/chat_texts.h"
#include "i18n/tr.h"
#include "pane_fixture.h"
#include "ui/chat/bottom_sheet.h"
#include "ui/chat/bubble_menus.h"
#include "ui/chat/bubbles.h"
#include "ui/chat/composer/composer.h"
#include "ui/chat/composer/composer_widgets.h"
#include "ui/chat/composer/find_bar.h"
#include "ui/chat/composer/model_sheet.h"
#include "ui/chat/composer/upload_dialog.h"
#include "ui/chat/composer/voice_dictation.h"
#include "ui/chat/message_list.h"
#include "ui/chat/ui_driver.h"
#include "ui/snack_host.h"
#include "ui/vq_dialog.h"
#include "ui/vq_theme.h"

namespace vq::chat::test {
namespace {

// The gate's pending approvals as the host's screen sees them; decisions recorded.
class FakeGate final : public UploadGatePort {
  public:
    QList<UploadAsk> asks;
    QList<QPair<QString, bool>> decided;
    QList<UploadAsk> pending() const override { return asks; }
    void ask(UploadAsk a) {
        asks.append(std::move(a));
        emit changed();
    }
    void decide(const QString& id, bool allow) override {
        for (qsizetype i = 0; i < asks.size(); ++i)
            if (asks[i].id == id) {
                decided.append({id, allow});
                asks.removeAt(i);
                emit changed();
                return;
            }
    }
    void decideAll(bool allow) override {
        for (const UploadAsk& a : asks) decided.append({a.id, allow});
        asks.clear();
        emit changed();
    }
};

class FakeRecorder final : public MeetingRecorderPort {
  public:
    bool isActive = false, isPaused = false;
    qint64 elapsed = 0;
    int partCount = 1;
    double lvl = 0;
    StartResult startResult = StartResult::ok;
    std::optional<QString> file;
    int cancelled = 0;
    bool active() const override { return isActive; }
    bool paused() const override { return isPaused; }
    qint64 elapsedSecs() const override { return elapsed; }
    int parts() const override { return partCount; }
    double level() const override { return lvl; }
    QCoro::Task<StartResult> start() override {
        if (startResult == StartResult::ok) {
            isActive = true;
            emit changed();
        }
        co_return startResult;
    }
    void pause() override {
        isPaused = true;
        emit changed();
    }
    void resume() override {
        isPaused = false;
        emit changed();
    }
    QCoro::Task<std::optional<QString>> stop() override {
        isActive = false;
        emit changed();
        co_return std::optional<QString>(file);
    }
    void cancel() override {
        ++cancelled;
        isActive = false;
        emit changed();
    }
};

// The service's port, with what the composer hands to `send` recorded.
class RecordingPort final : public ServiceComposerPort {
  public:
    using ServiceComposerPort::ServiceComposerPort;
    QStringList texts;
    void send(const QString& text, const QList<app::ChatQuote>& quotes,
              const QStringList& paths) override {
        texts.append(text);
        ServiceComposerPort::send(text, quotes, paths);
    }
};

class ComposerTest : public PaneTest {
  protected:
    std::shared_ptr<WritingDeps> deps;
    std::shared_ptr<RecordingPort> port;
    FakeGate gate;
    FakeRecorder recorder;
    QStringList stopped;
    QStringList modelCalls;
    QList<MentionCandidate> targets;
    QTemporaryDir cache;
    std::vector<std::unique_ptr<QWidget>> more;

    void TearDown() override {
        more.clear();
        PaneTest::TearDown();
        QApplication::clipboard()->clear();
    }

    // The composer and its neighbours, put into the builders before the pane is built.
    void beforePane() override {
        ComposerSeams seams;
        seams.stop = [this](const QString& id) {
            stopped.append(id);
            service->turnLedger().release(id);
        };
        seams.mentionTargets = [this](const QString&) { return targets; };
        seams.setThreadModel = [this](const QString& id, const QString& tier,
                                      const QString& source) {
            modelCalls.append(QStringLiteral("set %1 %2 %3").arg(id, tier, source));
        };
        seams.switchModelNow = [this](const QString& id, const QString& tier,
                                      const QString& source) {
            modelCalls.append(QStringLiteral("now %1 %2 %3").arg(id, tier, source));
        };
        port = std::make_shared<RecordingPort>(*service, seams);
        deps = std::make_shared<WritingDeps>();
        deps->port = port;
        deps->recorder = &recorder;
        deps->speech = std::make_shared<NoSpeechRecognizer>();
        deps->gate = &gate;
        deps->cacheDir = cache.path();
        deps->supportDir = dir.path();
        deps->time = &time;
        addWriting(*builders, deps);
    }
    void startWriting(QSize size = QSize(720, 560)) { start(size); }
    // A second pane over the same service, in a window of its own.
    ChatPane* addPane() {
        auto w = std::make_unique<QWidget>();
        auto* col = new QVBoxLayout(w.get());
        col->setContentsMargins(0, 0, 0, 0);
        auto* p = new ChatPane(backend, time, builders, w.get());
        col->addWidget(p);
        w->resize(720, 560);
        w->show();
        more.push_back(std::move(w));
        settle();
        return p;
    }
    static Composer* composerOf(ChatPane* p) { return p->findChild<Composer*>(); }
    Composer* composer() const { return composerOf(pane); }
    ComposerField* field() const { return composer()->field(); }
    void type(const QString& text) {
        field()->setFocus();
        QTest::keyClicks(field(), text);
        settle();
    }
    void key(int k, Qt::KeyboardModifiers mods = {}) {
        QTest::keyClick(field(), static_cast<Qt::Key>(k), mods);
        settle();
    }
    void select(const QString& id) {
        ASSERT_TRUE(vq::test::qtRun(service->selectThread(id)));
        settle();
    }
    app::ChatThread room(const QString& id, int n, qint64 updated = 0) {
        app::ChatThread r = chat(id, n, updated);
        r.isRoom = true;
        return r;
    }
    void preedit(QWidget* w, const QString& text) {
        QInputMethodEvent e(text, {});
        QCoreApplication::sendEvent(w, &e);
    }
    void commit(QWidget* w, const QString& text, std::optional<int> caret = std::nullopt) {
        QList<QInputMethodEvent::Attribute> attrs;
        if (caret) attrs.append({QInputMethodEvent::Selection, *caret, 0, QVariant()});
        QInputMethodEvent e(QString(), attrs);
        e.setCommitString(text);
        QCoreApplication::sendEvent(w, &e);
    }
    QList<app::ChatMessage> sent(const QString& id) const {
        QList<app::ChatMessage> out;
        for (const auto& m : thread(id)->messages)
            if (m.role == app::ChatRole::user && m.ts >= now() - 1) out.append(m);
        return out;
    }
};

TEST_F(ComposerTest, KeysAndSending) {
    writeThread(chat("c1", 2));
    writeThread(room("r1", 2, now() - 600));
    startWriting();
    struct Case {
        const char* name;
        const char* thread;
        const char* text;
        QStringList files;
        bool busy;
        bool roomAiOn;
        bool wantSent;
        bool wantStop;
    };
    const QList<Case> cases{
        {"blank sends nothing", "c1", "   ", {}, false, true, false, false},
        {"blank with a file sends the text as typed",
         "c1",
         "  ",
         {"/tmp/a.txt"},
         false,
         true,
         true,
         false},
        {"a busy chat is stopped first", "c1", "next", {}, true, true, true, true},
        {"a room whose AI is off is not", "r1", "hello", {}, true, false, true, false},
        {"a room whose AI is on is", "r1", "hello", {}, true, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        select(QLatin1String(c.thread));
        vq::test::qtRun(service->setAiAssist(QLatin1String(c.thread), c.roomAiOn));
        stopped.clear();
        const qsizetype before = thread(QLatin1String(c.thread))->messages.size();
        if (c.busy) service->turnLedger().enter(QLatin1String(c.thread));
        composer()->addFiles(c.files);
        type(u8(c.text));
        key(Qt::Key_Return);
        ASSERT_TRUE(vq::waitFor([&] {
            return !c.wantSent || thread(QLatin1String(c.thread))->messages.size() > before;
        }));
        service->turnLedger().clear();
        const auto& ms = thread(QLatin1String(c.thread))->messages;
        if (c.wantSent) {
            EXPECT_EQ(port->texts.last(), u8(c.text));  // as typed, not trimmed
            EXPECT_EQ(ms.last().attachments, c.files);
            EXPECT_TRUE(field()->toPlainText().isEmpty());
            EXPECT_TRUE(composer()->pending().isEmpty());
        } else {
            EXPECT_EQ(ms.size(), before);
            field()->clear();
        }
        EXPECT_EQ(!stopped.isEmpty(), c.wantStop);
        settle();
    }
    // Shift+Enter replaces a selection with a line break; plain Enter sends.
    select(QStringLiteral("c1"));
    type(QStringLiteral("one two three"));
    QTextCursor cur = field()->textCursor();
    cur.setPosition(4);
    cur.setPosition(7, QTextCursor::KeepAnchor);
    field()->setTextCursor(cur);
    key(Qt::Key_Return, Qt::ShiftModifier);
    EXPECT_EQ(field()->toPlainText(), QStringLiteral("one \n three"));
    EXPECT_EQ(field()->textCursor().position(), 5);
    // The field grows to the new line; no line stays scrolled out above.
    settle();
    EXPECT_EQ(field()->verticalScrollBar()->value(), 0);
    EXPECT_GE(field()->height(), 2 * field()->fontMetrics().lineSpacing());
    // Escape stops a busy thread.
    service->turnLedger().enter(QStringLiteral("c1"));
    stopped.clear();
    key(Qt::Key_Escape);
    EXPECT_EQ(stopped, QStringList{QStringLiteral("c1")});
    service->turnLedger().clear();
}

TEST_F(ComposerTest, InputMethodCompositionIsNeverDisturbed) {
    writeThread(chat("c1", 2));
    writeThread(chat("c2", 1, now() - 600));
    startWriting();
    ChatPane* other = addPane();
    type(QStringLiteral("ab"));
    const int built = pane->list()->builtCount();
    // ㅎ → 하 → 한 while a message and another pane's draft arrive.
    preedit(field(), u8("ㅎ"));
    EXPECT_TRUE(composer()->composing());
    change("c1", [&](app::ChatThread& t) {
        t.messages.append(message(app::ChatRole::assistant, QStringLiteral("ping"), now()));
    });
    preedit(field(), u8("하"));
    deps->drafts->setOwner(composerOf(other));
    deps->drafts->setDraft(QStringLiteral("c1"), {{}, QStringLiteral("from the other pane")});
    settle();
    preedit(field(), u8("한"));
    EXPECT_EQ(field()->toPlainText(), QStringLiteral("ab"));
    EXPECT_EQ(field()->textCursor().position(), 2);
    EXPECT_EQ(composer()->field()->preedit(), u8("한"));
    // The pane waits for the commit before it draws the new message.
    EXPECT_EQ(pane->list()->builtCount(), built);
    commit(field(), u8("한"));
    settle();
    EXPECT_EQ(field()->toPlainText(), u8("ab한"));
    EXPECT_EQ(pane->list()->builtCount(), built + 1);
    EXPECT_FALSE(composer()->composing());

    // A caret that the commit leaves inside the text moves to the end, once.
    field()->setFocus();
    field()->selectAll();
    QTest::keyClicks(field(), QStringLiteral("xy"));
    settle();
    preedit(field(), u8("ㄱ"));
    commit(field(), u8("가"), 1);
    EXPECT_EQ(field()->textCursor().position(), 1);
    settle();
    EXPECT_EQ(field()->toPlainText(), u8("xy가"));
    EXPECT_EQ(field()->textCursor().position(), 3);
    // The user puts it back inside afterwards: it stays.
    QTextCursor c = field()->textCursor();
    c.setPosition(1);
    field()->setTextCursor(c);
    settle();
    EXPECT_EQ(field()->textCursor().position(), 1);
}

TEST_F(ComposerTest, DraftsFollowThreadsAndPanes) {
    writeThread(chat("a", 1));
    writeThread(chat("b", 1, now() - 600));
    startWriting();
    type(QStringLiteral("draft of A"));
    composer()->addFiles({QStringLiteral("/tmp/x.png")});
    select(QStringLiteral("b"));
    EXPECT_TRUE(field()->toPlainText().isEmpty());
    EXPECT_TRUE(composer()->pending().isEmpty());
    type(QStringLiteral("B"));
    select(QStringLiteral("a"));
    EXPECT_EQ(field()->toPlainText(), QStringLiteral("draft of A"));
    EXPECT_EQ(composer()->pending(), QStringList{QStringLiteral("/tmp/x.png")});
    EXPECT_EQ(deps->drafts->draft(QStringLiteral("b"))->text, QStringLiteral("B"));

    // Two panes: the one typed in owns the drafts, the other mirrors.
    ChatPane* other = addPane();
    Composer* second = composerOf(other);
    EXPECT_EQ(second->field()->toPlainText(), QStringLiteral("draft of A"));
    EXPECT_TRUE(composer()->ownsDrafts());
    field()->clearFocus();
    second->field()->setFocus();
    QTest::keyClicks(second->field(), QStringLiteral("!"));
    settle();
    EXPECT_TRUE(second->ownsDrafts());
    EXPECT_EQ(field()->toPlainText(), QStringLiteral("draft of A!"));
    // Another pane's draft arriving mid-preedit leaves the composition alone.
    preedit(field(), u8("ㅎ"));
    QTest::keyClicks(second->field(), QStringLiteral("?"));
    settle();
    EXPECT_EQ(field()->toPlainText(), QStringLiteral("draft of A!"));  // not mirrored yet
    EXPECT_EQ(field()->preedit(), u8("ㅎ"));
    commit(field(), QString());
    settle();
    // A pane that closes stores its draft; an emptied draft removes the entry.
    second->field()->selectAll();
    QTest::keyClicks(second->field(), QStringLiteral("kept at close"));
    more.clear();
    settle();
    EXPECT_EQ(deps->drafts->draft(QStringLiteral("a"))->text, QStringLiteral("kept at close"));
    EXPECT_EQ(deps->drafts->owner(), nullptr);
    field()->setFocus();
    field()->selectAll();
    key(Qt::Key_Backspace);
    composer()->removeFile(0);
    settle();
    EXPECT_FALSE(deps->drafts->draft(QStringLiteral("a")).has_value());
}

// A bubble's quote action waits in the room's composer as a chip, and the next message
// takes it along.
TEST_F(ComposerTest, ABubblesQuoteGoesWithTheNextMessage) {
    writeThread(room("r1", 2));
    startWriting();
    MessageItem* answer = pane->messageItem(1);
    ASSERT_TRUE(answer && answer->bubble());
    answer->bubble()->openSelectionMenu(nullptr, QPoint());
    auto* menu = answer->bubble()->findChild<SelectionMenu*>();
    ASSERT_TRUE(menu);
    ASSERT_TRUE(menu->trigger(QStringLiteral("quote")));
    settle();
    const app::ChatQuote want{QStringLiteral("AI"), thread(QStringLiteral("r1"))->messages[1].text,
                              true};
    EXPECT_EQ(deps->drafts->quotes(QStringLiteral("r1")), QList<app::ChatQuote>{want});
    EXPECT_TRUE(composer()->quoteChips()->isVisible());
    EXPECT_TRUE(composer()->sendButton()->isVisible());  // a quote alone can be sent
    type(QStringLiteral("what about this?"));
    shot(window.get(), QStringLiteral("composer-quote"));
    key(Qt::Key_Return);
    ASSERT_TRUE(vq::waitFor([&] { return !sent(QStringLiteral("r1")).isEmpty(); }));
    EXPECT_EQ(sent(QStringLiteral("r1")).last().quotes, QList<app::ChatQuote>{want});
    EXPECT_TRUE(deps->drafts->quotes(QStringLiteral("r1")).isEmpty());
    EXPECT_FALSE(composer()->quoteChips()->isVisible());
}

// A message its host did not take shows why under it, in the app's language and words
// (also when an older app kept the host's whole reason text), with Send again and Edit;
// Edit takes it out of the thread into the composer, its quote among the room's, behind
// what was already being written there.
TEST_F(ComposerTest, AMessageNotSentShowsWhyAndEditTakesItBackIntoTheComposer) {
    Lang en(AppLang::en);
    writeThread(room("r1", 2));
    const app::ChatQuote quote{QStringLiteral("AI"), QStringLiteral("earlier words"), true};
    app::OutboxEntry e{QStringLiteral("r1"),
                       QStringLiteral("u1"),
                       app::encodeWire(QStringLiteral("Meet at noon on Friday?"), {quote}, false),
                       now(),
                       {},
                       kEmail,
                       std::nullopt};
    app::Json kept = e.toJson();
    kept["refused"] = "AI 호스트 오류 429: this account's allowance on this host is used for now";
    QFile unsent(chatDir() + QStringLiteral("/chat_unsent.json"));
    ASSERT_TRUE(unsent.open(QIODevice::WriteOnly));
    unsent.write(QByteArray::fromStdString(app::Json::array({kept}).dump()));
    unsent.close();
    startWriting();
    select(QStringLiteral("r1"));
    ASSERT_EQ(thread(QStringLiteral("r1"))->messages.size(), 3);
    MessageItem* item = pane->messageItem(2);
    ASSERT_TRUE(item && item->bubble());
    auto* bar = item->bubble()->findChild<QWidget*>(QStringLiteral("notSent"));
    ASSERT_TRUE(bar);
    EXPECT_TRUE(bar->isVisible());
    auto* reason = bar->findChild<QLabel*>(QStringLiteral("notSentReason"));
    ASSERT_TRUE(reason);
    EXPECT_EQ(reason->text(),
              QString::fromUtf8("Not sent — Your account's allowance on this host is used up for "
                                "now\nThe host says: “this account's allowance on this host is "
                                "used for now”"));
    for (const char* name : {"sendAgain", "editUnsent"}) {
        auto* b = bar->findChild<QAbstractButton*>(QLatin1String(name));
        ASSERT_TRUE(b) << name;
        EXPECT_TRUE(b->isVisible()) << name;
        EXPECT_TRUE(bar->rect().contains(b->geometry())) << name;
    }
    type(QStringLiteral("Also:"));
    shot(window.get(), QStringLiteral("chat-not-sent"));
    QTest::mouseClick(bar->findChild<QAbstractButton*>(QStringLiteral("editUnsent")),
                      Qt::LeftButton);
    settle();
    EXPECT_EQ(field()->toPlainText(), QStringLiteral("Also:\n\nMeet at noon on Friday?"));
    EXPECT_EQ(deps->drafts->quotes(QStringLiteral("r1")), QList<app::ChatQuote>{quote});
    EXPECT_TRUE(composer()->quoteChips()->isVisible());
    EXPECT_EQ(thread(QStringLiteral("r1"))->messages.size(), 2);
    EXPECT_TRUE(service->unsent().isEmpty());
    shot(window.get(), QStringLiteral("chat-not-sent-taken-back"));
}

// A host's line without a blank in it (a hostile one, a long path) wraps inside the mark
// rather than running past the bubble's edge, and shows to its end.
TEST_F(ComposerTest, ANotSentMarkWrapsAHostsLongUnbrokenLine) {
    Lang en(AppLang::en);
    writeThread(room("r1", 1));
    app::OutboxEntry e{QStringLiteral("r1"),
                       QStringLiteral("u1"),
                       app::encodeWire(QStringLiteral("Meet at noon on Friday?"), {}, false),
                       now(),
                       {},
                       kEmail,
                       app::PostRefusal{429, QString(250, u'x') + QChar(0x2026)}};
    QFile unsent(chatDir() + QStringLiteral("/chat_unsent.json"));
    ASSERT_TRUE(unsent.open(QIODevice::WriteOnly));
    unsent.write(QByteArray::fromStdString(app::Json::array({e.toJson()}).dump()));
    unsent.close();
    startWriting();
    select(QStringLiteral("r1"));
    MessageItem* item = pane->messageItem(1);
    ASSERT_TRUE(item && item->bubble());
    auto* bar = item->bubble()->findChild<QWidget*>(QStringLiteral("notSent"));
    ASSERT_TRUE(bar);
    auto* reason = bar->findChild<QLabel*>(QStringLiteral("notSentReason"));
    ASSERT_TRUE(reason);
    ASSERT_GT(reason->width(), 0);
    const QRect wrapped = reason->fontMetrics().boundingRect(QRect(0, 0, reason->width(), 100000),
                                                             Qt::TextWordWrap, reason->text());
    EXPECT_LE(wrapped.width(), reason->width());
    EXPECT_LE(wrapped.height(), reason->height());
    EXPECT_LE(reason->geometry().right(), bar->width());
    shot(window.get(), QStringLiteral("chat-not-sent-long-line"));
}

TEST_F(ComposerTest, MentionPicker) {
    writeThread(room("r1", 1));
    for (int i = 0; i < 6; ++i)
        targets.append({false, QStringLiteral("person%1").arg(i), QStringLiteral("p:%1").arg(i),
                        i == 0 ? QStringLiteral("me") : QString()});
    for (int i = 0; i < 4; ++i)
        targets.append({true, QStringLiteral("bot%1").arg(i), QStringLiteral("b:%1").arg(i),
                        i == 0 ? QStringLiteral("mine") : QStringLiteral("relay")});
    startWriting();
    type(QStringLiteral("hi @"));
    EXPECT_EQ(composer()->candidates().size(), 8);
    EXPECT_TRUE(composer()->picker()->isVisible());
    for (int i = 0; i < 7; ++i) key(Qt::Key_Down);
    EXPECT_EQ(composer()->selectedCandidate(), 7);
    key(Qt::Key_Down);  // the last wraps to the first
    EXPECT_EQ(composer()->selectedCandidate(), 0);
    key(Qt::Key_Up);
    EXPECT_EQ(composer()->selectedCandidate(), 7);
    type(QStringLiteral("bo"));
    EXPECT_EQ(composer()->candidates().size(), 4);
    key(Qt::Key_Tab);
    EXPECT_EQ(field()->toPlainText(), QStringLiteral("hi @bot0 "));
    EXPECT_TRUE(composer()->candidates().isEmpty());
    EXPECT_FALSE(composer()->picker()->isVisible());
    // Directly after a letter nothing opens.
    type(QStringLiteral("mail@"));
    EXPECT_TRUE(composer()->candidates().isEmpty());
    // Escape closes an open picker and sends nothing.
    type(QStringLiteral(" @"));
    ASSERT_FALSE(composer()->candidates().isEmpty());
    key(Qt::Key_Escape);
    EXPECT_TRUE(composer()->candidates().isEmpty());
}

QByteArray webp() {
    return QByteArray("RIFF\x20\0\0\0WEBPVP8 \0\0\0\0", 20);
}

TEST_F(ComposerTest, PastingAndDropping) {
    writeThread(chat("c1", 1));
    startWriting();
    // The cache folder itself does not exist yet.
    deps->cacheDir = cache.path() + QStringLiteral("/not-yet");
    const QString folder = deps->cacheDir + QStringLiteral("/paste");
    struct Case {
        QByteArray bytes;
        const char* format;
        const char* name;
    };
    const QString stem = QStringLiteral("xiltalk_paste_") + QString::number(time.nowMs());
    const QList<Case> cases{
        {webp(), "image/webp", ".webp"},
        {QByteArray("not an image"), "image/png", "-2.png"},    // unknown: png
        {QByteArray("\x89PNG\r\n", 6), "image/png", "-3.png"},  // clash: the next free name
    };
    QFile planted(folder + u'/' + stem + QStringLiteral(".png"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (&c == &cases[1]) {
            // A name taken by a file planted meanwhile is skipped, never written through;
            // a folder loosened meanwhile is made private again.
            ::chmod(QFile::encodeName(folder).constData(), 0755);
            ASSERT_TRUE(planted.open(QIODevice::WriteOnly));
            planted.write("planted");
            planted.close();
        }
        auto* mime = new QMimeData;
        mime->setData(QLatin1String(c.format), c.bytes);
        QApplication::clipboard()->setMimeData(mime);
        field()->setFocus();
        const qsizetype before = composer()->pending().size();
        key(Qt::Key_V, Qt::ControlModifier);
        ASSERT_EQ(composer()->pending().size(), before + 1);
        const QString path = composer()->pending().last();
        EXPECT_EQ(path, folder + u'/' + stem + QLatin1String(c.name));
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_EQ(f.readAll(), c.bytes);
        struct stat st {};
        ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        ASSERT_EQ(::stat(QFile::encodeName(folder).constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
    QFile again(folder + u'/' + stem + QStringLiteral(".png"));
    ASSERT_TRUE(again.open(QIODevice::ReadOnly));
    EXPECT_EQ(again.readAll(), QByteArray("planted"));
    // A folder that is a link is refused.
    QTemporaryDir elsewhere;
    QDir(cache.path()).removeRecursively();
    QDir().mkpath(deps->cacheDir);
    ASSERT_TRUE(QFile::link(elsewhere.path(), folder));
    EXPECT_THROW(writePastedImage(folder, QStringLiteral("x"), QStringLiteral("png"), "b"),
                 std::runtime_error);

    // A file URL becomes a chip, without its address typed into the field.
    auto* files = new QMimeData;
    files->setUrls({QUrl::fromLocalFile(QStringLiteral("/tmp/report.pdf"))});
    files->setText(QStringLiteral("file:///tmp/report.pdf"));
    QApplication::clipboard()->setMimeData(files);
    const qsizetype before = composer()->pending().size();
    key(Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(composer()->pending().size(), before + 1);
    EXPECT_EQ(composer()->pending().last(), QStringLiteral("/tmp/report.pdf"));
    EXPECT_TRUE(field()->toPlainText().isEmpty());

    // Dropping: the overlay on enter, chips on drop; web addresses are no files.
    QMimeData drop;
    drop.setUrls({QUrl::fromLocalFile(QStringLiteral("/tmp/a.png")),
                  QUrl(QStringLiteral("https://example.test/b.png"))});
    QDragEnterEvent enter(QPoint(100, 100), Qt::CopyAction, &drop, Qt::LeftButton, {});
    QCoreApplication::sendEvent(pane, &enter);
    EXPECT_TRUE(enter.isAccepted());
    EXPECT_TRUE(composer()->dropOverlay()->isVisible());
    QDropEvent dropped(QPointF(100, 100), Qt::CopyAction, &drop, Qt::LeftButton, {});
    QCoreApplication::sendEvent(pane, &dropped);
    settle();
    EXPECT_FALSE(composer()->dropOverlay()->isVisible());
    EXPECT_EQ(composer()->pending().last(), QStringLiteral("/tmp/a.png"));
    EXPECT_EQ(composer()->pending().size(), before + 2);
    QMimeData web;
    web.setUrls({QUrl(QStringLiteral("https://example.test/c.png"))});
    QDragEnterEvent webEnter(QPoint(100, 100), Qt::CopyAction, &web, Qt::LeftButton, {});
    QCoreApplication::sendEvent(pane, &webEnter);
    EXPECT_FALSE(composer()->dropOverlay()->isVisible());
}

TEST_F(ComposerTest, FindSteppingKeepingAndFarHits) {
    app::ChatThread t = chat("c1", 1500);
    t.messages[3].text = QStringLiteral("the blue whale");
    t.messages[700].text = QStringLiteral("a whale, blue");
    t.messages[1400].text = QStringLiteral("Blue WHALE again");
    t.messages[1401].text = QStringLiteral("just blue");
    t.messages[1402] = message(app::ChatRole::system, QStringLiteral("blue whale notice"), now());
    writeThread(t);
    writeThread(chat("c2", 1, now() - 6000));
    startWriting(QSize(720, 640));
    auto* find = pane->findChild<FindBar*>();
    ASSERT_TRUE(find);
    pane->toggleFind();
    settle();
    EXPECT_TRUE(find->isVisible());
    QTest::keyClicks(find->field(), QStringLiteral("whale blue"));
    EXPECT_TRUE(find->counterText().isEmpty());  // 300 ms not yet passed
    time.advance(299);
    EXPECT_TRUE(find->hits().isEmpty());
    time.advance(1);
    settle();
    EXPECT_EQ(find->hits(), (QList<int>{3, 700, 1400}));
    EXPECT_EQ(find->counterText(), QStringLiteral("3/3"));
    const QStringList want{"3/3", "2/3", "1/3", "3/3"};
    for (int i = 1; i < want.size(); ++i) {
        QTest::keyClick(find->field(), Qt::Key_Return);
        EXPECT_EQ(find->counterText(), want[i]);
    }
    QTest::keyClick(find->field(), Qt::Key_Return, Qt::ShiftModifier);
    EXPECT_EQ(find->counterText(), QStringLiteral("1/3"));
    // The hit 1,500 messages up is built and brought to 0.3 of the view.
    ASSERT_TRUE(vq::waitFor([&] {
        time.advance(50);
        MessageItem* item = pane->messageItem(3);
        if (!item) return false;
        const QPoint top = item->mapTo(pane->list()->viewport(), QPoint(0, 0));
        return std::abs(top.y() - 0.3 * pane->list()->viewport()->height()) <= 2;
    }));
    EXPECT_TRUE(pane->messageItem(3)->spec().bubble.highlighted);

    // A new matching message keeps the current hit on its message.
    QTest::keyClick(find->field(), Qt::Key_Return, Qt::ShiftModifier);  // 2/3: message 700
    change("c1", [&](app::ChatThread& th) {
        th.messages.append(message(app::ChatRole::user, QStringLiteral("blue whales"), now()));
    });
    settle();
    EXPECT_EQ(find->counterText(), QStringLiteral("2/4"));
    EXPECT_EQ(find->currentMessage(), 700);
    QTest::keyClicks(find->field(), QStringLiteral("zzz"));
    time.advance(300);
    EXPECT_EQ(find->counterText(), QStringLiteral("None"));
    // A thread switch closes find and empties the field.
    select(QStringLiteral("c2"));
    EXPECT_FALSE(find->isVisible());
    EXPECT_TRUE(find->field()->text().isEmpty());
    EXPECT_FALSE(pane->findOpen());
}

TEST_F(ComposerTest, ModelSheetAndBadge) {
    Lang en(AppLang::en);
    writeThread(room("r1", 2));
    writeThread(chat("c1", 1, now() - 600));
    startWriting();
    // The model sheet through the attach sheet: claude, pinned "auto".
    composer()->openAttachSheet();
    settle();
    auto* sheet = pane->sheet();
    ASSERT_TRUE(sheet->isOpen());
    EXPECT_TRUE(sheet->content()->findChild<QAbstractButton*>(QStringLiteral("attachModel")));
    EXPECT_TRUE(sheet->content()->findChild<QAbstractButton*>(QStringLiteral("attachRecord")));
    QTest::mouseClick(sheet->content()->findChild<QAbstractButton*>(QStringLiteral("attachModel")),
                      Qt::LeftButton);
    settle();
    auto* view = qobject_cast<ModelSheetView*>(sheet->content());
    ASSERT_TRUE(view);
    QTest::mouseClick(view->rowButton(QStringLiteral("opus")), Qt::LeftButton);
    settle();
    EXPECT_FALSE(sheet->isOpen());
    EXPECT_EQ(modelCalls, QStringList{QStringLiteral("set r1 opus composer")});
    // Choosing the pinned tier does nothing.
    change("r1", [](app::ChatThread& t) { t.modelPinned = QStringLiteral("opus"); });
    openModelSheet(*pane, *deps, true);
    settle();
    view = qobject_cast<ModelSheetView*>(sheet->content());
    ASSERT_TRUE(view);
    QTest::mouseClick(view->rowButton(QStringLiteral("opus")), Qt::LeftButton);
    settle();
    EXPECT_EQ(modelCalls.size(), 1);
    // While answering, a stronger tier re-runs now.
    openModelSheet(*pane, *deps, true);
    settle();
    view = qobject_cast<ModelSheetView*>(sheet->content());
    QTest::mouseClick(view->rowButton(QStringLiteral("fable")), Qt::LeftButton);
    settle();
    EXPECT_EQ(modelCalls.last(), QStringLiteral("now r1 fable typing-icon"));
    // The typing bubble's icon shows the pinned tier's glyph.
    std::unique_ptr<QWidget> icon(typingModelWidget(*pane, *deps));
    ASSERT_TRUE(qobject_cast<TypingModelIcon*>(icon.get()));
    EXPECT_EQ(static_cast<TypingModelIcon*>(icon.get())->glyph(), QStringLiteral("O"));
    change("r1", [](app::ChatThread& t) { t.modelPinned = QStringLiteral("auto"); });

    // The badge turns the room's AI off and on; without an engine it is inert.
    auto* badge = static_cast<AiBadge*>(composer()->badge());
    EXPECT_TRUE(badge->isVisible());
    const bool was = service->aiAssistFor(*thread(QStringLiteral("r1")));
    EXPECT_TRUE(badge->on() == was);
    QTest::mouseClick(badge, Qt::LeftButton);
    ASSERT_TRUE(vq::waitFor([&] { return service->aiAssistFor(*thread("r1")) != was; }));
    settle();
    EXPECT_EQ(badge->on(), !was);
    service->setSetupHint(QStringLiteral("no engine"));
    settle();
    EXPECT_TRUE(badge->engineOff());
    EXPECT_FALSE(badge->isEnabled());
    EXPECT_DOUBLE_EQ(badge->opacity(), 0.22);
    QTest::mouseClick(badge, Qt::LeftButton);
    settle();
    EXPECT_EQ(service->aiAssistFor(*thread("r1")), !was);

    // A chat has no badge; engines without choices offer no sheet or option.
    select(QStringLiteral("c1"));
    EXPECT_FALSE(composer()->badge()->isVisible());
    EXPECT_FALSE(modelPickerAvailable(*port));
    select(QStringLiteral("r1"));
    EXPECT_TRUE(modelPickerAvailable(*port));
    vq::test::qtRun(service->setEngine(QStringLiteral("gemini"), QString()));
    settle();
    EXPECT_FALSE(modelPickerAvailable(*port));
    composer()->openAttachSheet();
    settle();
    EXPECT_FALSE(sheet->content()->findChild<QAbstractButton*>(QStringLiteral("attachModel")));
    sheet->close();
    EXPECT_EQ(typingModelWidget(*pane, *deps), nullptr);  // "auto": no text either
}

TEST_F(ComposerTest, UploadApprovalDialog) {
    Lang ko(AppLang::ko);
    writeThread(chat("c1", 1));
    // A request already waits when the pane is made: it shows.
    gate.asks.append({"1", "G-laptop", "Shared", "first.bin", 157286400, {"size"}});
    startWriting();
    settle();
    auto dialog = [&] {
        return pane->window()->findChild<VqDialog*>(QStringLiteral("uploadApprovalDialog"));
    };
    ASSERT_TRUE(dialog());
    EXPECT_TRUE(dialog()->isVisible());
    EXPECT_FALSE(dialog()->isDismissible());
    gate.ask({"2", "", "", "second.bin", 2048, {"quota", "disk"}});
    settle();
    EXPECT_EQ(
        pane->window()->findChildren<VqDialog*>(QStringLiteral("uploadApprovalDialog")).size(), 1);
    auto cards = [&] { return dialog()->findChildren<QWidget*>(QStringLiteral("uploadCard")); };
    ASSERT_EQ(cards().size(), 2);
    auto detail = [&](int i) {
        return cards()[i]->findChild<QWidget*>(QStringLiteral("uploadDetail"))->accessibleName();
    };
    EXPECT_EQ(detail(0), u8("150 MB · G-laptop · Shared"));
    EXPECT_EQ(detail(1), u8("2.0 KB"));
    EXPECT_EQ(cards()[1]->findChild<QWidget*>(QStringLiteral("uploadReasons"))->accessibleName(),
              u8("1시간 누적 500MB 초과 · 호스트 디스크 여유 10GB 미만"));
    // Escape does nothing while requests wait.
    QTest::keyClick(dialog(), Qt::Key_Escape);
    settle();
    ASSERT_TRUE(dialog());
    // Allow one, refuse the last: closed.
    QTest::mouseClick(cards()[0]->findChild<QAbstractButton*>(QStringLiteral("allow")),
                      Qt::LeftButton);
    settle();
    ASSERT_EQ(cards().size(), 1);
    QTest::mouseClick(cards()[0]->findChild<QAbstractButton*>(QStringLiteral("refuse")),
                      Qt::LeftButton);
    settle();
    EXPECT_FALSE(dialog());
    EXPECT_EQ(gate.decided, (QList<QPair<QString, bool>>{{"1", true}, {"2", false}}));
    // Three more, all allowed at once.
    gate.decided.clear();
    for (const char* id : {"3", "4", "5"})
        gate.ask({id, "G", "Shared", "f.bin", 200 << 20, {"size"}});
    settle();
    ASSERT_TRUE(dialog());
    QTest::mouseClick(dialog()->findChild<QAbstractButton*>(QStringLiteral("allowAll")),
                      Qt::LeftButton);
    settle();
    EXPECT_FALSE(dialog());
    EXPECT_EQ(gate.decided.size(), 3);
    // A dialog closed with a request pending opens again.
    gate.ask({"6", "G", "", "g.bin", 1, {"disk"}});
    settle();
    ASSERT_TRUE(dialog());
    dialog()->done(QDialog::Rejected);
    settle();
    ASSERT_TRUE(dialog());
    EXPECT_EQ(cards().size(), 1);
    // A palette change keeps it; a pane built anew (the window rebuilding its page)
    // shows it again.
    applyVqTheme(VqPalette::dark());
    settle();
    EXPECT_TRUE(dialog());
    applyVqTheme(VqPalette::light());
    window.reset();
    settle();
    window = std::make_unique<QWidget>();
    auto* col = new QVBoxLayout(window.get());
    pane = new ChatPane(backend, time, builders, window.get());
    col->addWidget(pane);
    window->show();
    settle();
    ASSERT_TRUE(dialog());
    EXPECT_EQ(cards().size(), 1);
}

TEST_F(ComposerTest, NoRecogniserNoVoice) {
    QFile pref(dir.path() + QStringLiteral("/vq_chat_voice_mode"));
    ASSERT_TRUE(pref.open(QIODevice::WriteOnly));
    pref.write("1");
    pref.close();
    writeThread(chat("c1", 1));
    startWriting();
    ASSERT_TRUE(composer()->voice());
    EXPECT_FALSE(composer()->voice()->voiceMode());
    EXPECT_FALSE(composer()->voiceToggle()->isVisible());
    EXPECT_TRUE(field()->isVisible());
}

TEST_F(ComposerTest, MeetingRecording) {
    Lang en(AppLang::en);
    writeThread(chat("c1", 1));
    startWriting();
    struct Start {
        MeetingRecorderPort::StartResult result;
        bool barShown;
        const char* dialog;
    };
    const QList<Start> starts{
        {MeetingRecorderPort::StartResult::noDevice, false, ""},
        {MeetingRecorderPort::StartResult::engineError, false, ""},
        {MeetingRecorderPort::StartResult::denied, false, "micDialog"},
        {MeetingRecorderPort::StartResult::ok, true, ""},
    };
    for (const Start& st : starts) {
        recorder.startResult = st.result;
        composer()->startRecording();
        settle();
        EXPECT_EQ(composer()->recordingBar()->isVisible(), st.barShown);
        if (*st.dialog) {
            auto* d = pane->window()->findChild<VqDialog*>(QLatin1String(st.dialog));
            ASSERT_TRUE(d);
            d->done(QDialog::Accepted);  // "Open settings": no page here, the text as a snack
            settle();
            EXPECT_FALSE(port->current()->id.isEmpty());
        }
    }
    RecordingBar* bar = composer()->recordingBar();
    recorder.elapsed = 59 * 60 + 59;
    recorder.lvl = 0.5;
    emit recorder.changed();
    EXPECT_EQ(bar->clockText(), QStringLiteral("59:59"));
    EXPECT_EQ(bar->bars(), levelBars(0.5));
    QTest::mouseClick(bar->pauseButton(), Qt::LeftButton);
    EXPECT_TRUE(recorder.paused());
    EXPECT_EQ(bar->bars(), levelBars(0));
    EXPECT_EQ(bar->pauseButton()->accessibleName(), QStringLiteral("Resume"));
    // A part finished while an answer runs is staged, not sent.
    service->turnLedger().enter(QStringLiteral("c1"));
    emit recorder.partReady(QStringLiteral("/tmp/part01.m4a"), 1);
    EXPECT_EQ(composer()->pending(), QStringList{QStringLiteral("/tmp/part01.m4a")});
    service->turnLedger().clear();
    composer()->removeFile(0);
    // Discard asks first; only "Discard" cancels.
    QTest::mouseClick(bar->discardButton(), Qt::LeftButton);
    settle();
    auto* d = pane->window()->findChild<VqDialog*>(QStringLiteral("discardRecordingDialog"));
    ASSERT_TRUE(d);
    d->done(QDialog::Rejected);
    settle();
    EXPECT_EQ(recorder.cancelled, 0);
    // Done with no file: nothing sent; with a file and two parts: the final text.
    const qsizetype before = thread("c1")->messages.size();
    recorder.file.reset();
    QTest::mouseClick(bar->doneButton(), Qt::LeftButton);
    settle();
    EXPECT_EQ(thread("c1")->messages.size(), before);
    recorder.isActive = true;
    recorder.partCount = 2;
    recorder.elapsed = 3723;
    recorder.file = QStringLiteral("/tmp/final.m4a");
    emit recorder.changed();
    QTest::mouseClick(bar->doneButton(), Qt::LeftButton);
    ASSERT_TRUE(vq::waitFor([&] { return thread("c1")->messages.size() > before; }));
    EXPECT_EQ(thread("c1")->messages.last().text, meetingFinalText(2, 3723));
    EXPECT_FALSE(composer()->recordingBar()->isVisible());
}

// The attach sheet's "File" and "Gallery" open the app's own file dialog (the widget one:
// no platform dialog offscreen). A file picked there by typing its path becomes a chip, in
// a chat and in a room, and goes out with the message; a dialog closed without a pick
// adds nothing. The dialog deletes itself as it closes, and the wait for it ends all the
// same.
TEST_F(ComposerTest, APickInTheRealFileDialogBecomesAChip) {
    QTemporaryDir files;
    ASSERT_TRUE(files.isValid());
    const QString notes = files.filePath(QStringLiteral("notes.txt"));
    const QString beach = files.filePath(QStringLiteral("beach.png"));
    for (const QString& path : {notes, beach}) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("bytes");
    }
    writeThread(chat("c1", 1));
    writeThread(room("r1", 1, now() - 600));
    startWriting();
    deps->picker = std::make_shared<DialogAttachPicker>();
    const struct {
        const char* name;
        const char* thread;
        const char* tile;
        QString path;  // none: the dialog is cancelled
    } cases[] = {
        {"File in a chat", "c1", "attachFile", notes},
        {"Gallery in a room", "r1", "attachGallery", beach},
        {"File in a room", "r1", "attachFile", notes},
        {"cancelled in a chat", "c1", "attachFile", QString()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        select(QLatin1String(c.thread));
        const QStringList before = composer()->pending();
        composer()->openAttachSheet();
        settle();
        auto* tile = pane->sheet()->content()->findChild<QAbstractButton*>(QLatin1String(c.tile));
        ASSERT_TRUE(tile);
        QTest::mouseClick(tile, Qt::LeftButton);
        QPointer<QFileDialog> dialog;
        ASSERT_TRUE(vq::waitFor([&] {
            dialog = composer()->findChild<QFileDialog*>(QStringLiteral("attachFileDialog"));
            return dialog && dialog->isVisible();
        }));
        auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        ASSERT_TRUE(name) << "not the widget dialog";
        if (c.path.isEmpty()) {
            QTest::keyClick(name, Qt::Key_Escape);
        } else {
            // Offscreen, no window takes the focus by itself; the dialog's completer
            // needs the field to have it, as it has for a user typing there.
            QApplication::setActiveWindow(dialog);
            name->setFocus();
            QTest::keyClicks(name, c.path);
            settle();
            QTest::keyClick(name, Qt::Key_Return);
        }
        ASSERT_TRUE(vq::waitFor([&] { return !dialog; })) << "the dialog deletes itself";
        if (c.path.isEmpty()) {
            settle();
            EXPECT_EQ(composer()->pending(), before);
            continue;
        }
        ASSERT_TRUE(
            vq::waitFor([&] { return composer()->pending() == before + QStringList{c.path}; }));
        settle();
        const QString shown = QFileInfo(c.path).fileName();
        bool chip = false;
        for (auto* w : composer()->findChildren<ComposerChip*>())
            chip = chip || (w->isVisible() && w->text() == shown);
        EXPECT_TRUE(chip) << shown.toStdString();
    }
    // The room's two picks show as its chips and go out with its message.
    select(QStringLiteral("r1"));
    shot(window.get(), QStringLiteral("composer-picked-chips"));
    const qsizetype before = thread(QStringLiteral("r1"))->messages.size();
    type(QStringLiteral("two files"));
    key(Qt::Key_Return);
    ASSERT_TRUE(
        vq::waitFor([&] { return thread(QStringLiteral("r1"))->messages.size() > before; }));
    EXPECT_EQ(thread(QStringLiteral("r1"))->messages.last().attachments,
              (QStringList{beach, notes}));
    EXPECT_TRUE(composer()->pending().isEmpty());
}

// A picker that fails with a text, or hands back what it is given.
class ScriptedPicker final : public AttachPicker {
  public:
    QCoro::Task<QStringList> pickMedia(QWidget*) override {
        if (!error.isEmpty()) throw std::runtime_error(error.toStdString());
        co_return files;
    }
    QCoro::Task<QStringList> pickFiles(QWidget* parent) override { return pickMedia(parent); }
    QString error;
    QStringList files;
};

// A failed pick says why on a red snack bar of 4 s; a pick that works adds its files
// without one.
TEST_F(ComposerTest, AFailedPickShowsItsErrorInRed) {
    writeThread(chat("c1", 1));
    auto picker = std::make_shared<ScriptedPicker>();
    startWriting();
    deps->picker = picker;
    SnackHost* host = SnackHost::of(pane);
    ASSERT_TRUE(host);
    const struct {
        const char* tile;
        const char* error;
        QStringList files;
    } cases[] = {
        {"attachGallery", "Photos access was denied", {}},
        {"attachFile", "The file dialog could not open", {}},
        {"attachGallery", "", {QStringLiteral("/tmp/beach.jpg")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        picker->error = QString::fromUtf8(c.error);
        picker->files = c.files;
        const QStringList before = composer()->pending();
        composer()->openAttachSheet();
        settle();
        auto* tile = pane->sheet()->content()->findChild<QAbstractButton*>(QLatin1String(c.tile));
        ASSERT_TRUE(tile);
        QTest::mouseClick(tile, Qt::LeftButton);
        settle();
        if (!*c.error) {
            EXPECT_EQ(composer()->pending(), before + c.files);
            EXPECT_TRUE(host->currentText().isEmpty());
            continue;
        }
        ASSERT_TRUE(vq::waitFor([&] { return host->currentText() == QLatin1String(c.error); }));
        EXPECT_EQ(composer()->pending(), before);
        QWidget* toast = host->currentToast();
        ASSERT_TRUE(toast);
        const QImage drawn = toast->grab().toImage();
        EXPECT_EQ(drawn.pixelColor(4, drawn.height() / 2), VqColors::danger());
        // Shown for 4 s.
        auto* timer = host->findChild<QTimer*>();
        ASSERT_TRUE(timer);
        EXPECT_TRUE(timer->isActive());
        EXPECT_EQ(timer->interval(), 4000);
        QMetaObject::invokeMethod(timer, "timeout");
    }
}

// The send button's colour fades to its hover shade and back over 200 ms instead of
// jumping.
TEST_F(ComposerTest, TheSendButtonsColourFades) {
    writeThread(chat("c1", 1));
    startWriting();
    type(QStringLiteral("hello"));
    auto* send = qobject_cast<RoundButton*>(composer()->sendButton());
    ASSERT_TRUE(send);
    ASSERT_TRUE(send->isVisible());
    const QColor idle = VqColors::accent();
    EXPECT_EQ(send->fill().rgba(), idle.rgba());
    auto* fade = send->findChild<QVariantAnimation*>();
    ASSERT_TRUE(fade);
    EXPECT_EQ(fade->duration(), RoundButton::kFadeMs);
    EXPECT_EQ(RoundButton::kFadeMs, 200);
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QCoreApplication::sendEvent(send, &enter);
    const QColor hover = idle.lighter(110);
    EXPECT_EQ(send->targetFill().rgba(), hover.rgba());
    EXPECT_NE(send->fill().rgba(), hover.rgba());  // not there at once
    EXPECT_EQ(fade->state(), QAbstractAnimation::Running);
    ASSERT_TRUE(vq::waitFor([&] { return send->fill().rgba() == hover.rgba(); }))
        << send->fill().name().toStdString() << " " << hover.name().toStdString();
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(send, &leave);
    EXPECT_EQ(send->fill().rgba(), hover.rgba());
    ASSERT_TRUE(vq::waitFor([&] { return send->fill().rgba() == idle.rgba(); }));
}

// A message that comes while a word is being composed waits for the commit, and so does
// the list: nothing the view does meanwhile (a new size, older pages paged in) builds an
// item twice.
TEST_F(ComposerTest, AMessageDuringCompositionIsListedOnce) {
    writeThread(chat("c1", 1));
    startWriting();
    const auto bubbles = [&](const QString& text) {
        int n = 0;
        for (const auto& v : QJsonDocument::fromJson(UiDriver::textsJson()).array()) {
            const QJsonObject o = v.toObject();
            if (o.value(QStringLiteral("name")).toString() == u"bubble" &&
                o.value(QStringLiteral("text")).toString().startsWith(text))
                ++n;
        }
        return n;
    };
    const QString first = QStringLiteral("message 0 of c1");
    ASSERT_EQ(bubbles(first), 1);
    const struct {
        const char* what;
        std::function<void()> meanwhile;
    } cases[] = {
        {"nothing", [] {}},
        {"a new size", [&] { window->resize(window->width(), window->height() + 40); }},
        {"a page-in", [&] { pane->list()->pageIn(); }},
    };
    int sent = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        preedit(field(), u8("ㅎ"));
        const QString text = QStringLiteral("ping %1").arg(++sent);
        change("c1", [&](app::ChatThread& t) {
            t.messages.append(message(app::ChatRole::user, text, now()));
        });
        settle();
        c.meanwhile();
        settle();
        EXPECT_EQ(bubbles(text), 0);  // not before the commit
        commit(field(), u8("한"));
        settle();
        EXPECT_EQ(bubbles(first), 1);
        EXPECT_EQ(bubbles(text), 1);
        field()->clear();
        settle();
    }
}

}  // namespace
}  // namespace vq::chat::test
