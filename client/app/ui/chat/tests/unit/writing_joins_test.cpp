// The composer joined to the app's own parts, in a real pane over a real chat service:
// the room's "@" targets, the upload gate (the real one, its free-space probe replaced)
// and the meeting recorder (the real one, over a capture without a microphone or with
// one that writes a silent file).
#include <QAbstractButton>
#include <QDir>
#include <QLabel>
#include <QTest>

#include "ai/recorder/meeting_recorder.h"
#include "chat/mentions.h"
#include "i18n/composer_texts.h"
#include "i18n/tr.h"
#include "pane_fixture.h"
#include "room_host/attach_gate.h"
#include "ui/chat/composer/app_writing.h"
#include "ui/chat/composer/composer.h"
#include "ui/chat/composer/composer_widgets.h"
#include "ui/snack_host.h"
#include "ui/vq_dialog.h"

namespace vq::chat::test {
namespace {

// Audio input as the recorder sees it: no microphone, or one whose file stays silent
// (the recorder keeps its capture: `*present` says which, at each look).
class SilentCapture final : public app::AudioCapture {
  public:
    explicit SilentCapture(const bool* present) : present_(present) {}
    QCoro::Task<bool> hasPermission() override { co_return true; }
    QStringList inputDevices() override {
        return *present_ ? QStringList{QStringLiteral("mic")} : QStringList{};
    }
    bool aacLcAvailable() override { return false; }
    QCoro::Task<> startFile(QString path, Encoder, int, int sampleRate, int channels) override {
        wav_ = std::make_unique<app::WavWriter>(path, sampleRate, channels);
        if (!wav_->open()) throw std::runtime_error("cannot write");
        co_return;
    }
    QCoro::Task<> startStream(int, int, ChunkFn, ErrorFn) override { co_return; }
    QCoro::Task<> cancelStream() override { co_return; }
    QCoro::Task<> pause() override { co_return; }
    QCoro::Task<> resume() override { co_return; }
    QCoro::Task<std::optional<QString>> stop() override {
        if (!wav_) co_return std::nullopt;
        const QString path = wav_->close();
        wav_.reset();
        co_return path;
    }
    std::optional<double> amplitudeDb() override { return -6.0; }

  private:
    const bool* present_;
    std::unique_ptr<app::WavWriter> wav_;
};

class WritingJoinsTest : public PaneTest {
  protected:
    std::shared_ptr<WritingDeps> deps;
    std::unique_ptr<app::MeetingRecorder> recorder;
    app::AttachGate attachGate;
    std::unique_ptr<GateUploads> gatePort;
    bool micPresent = false;
    QTemporaryDir cache;

    void TearDown() override {
        PaneTest::TearDown();
        gatePort.reset();
        recorder.reset();
    }

    // The composer as the app builds it, over the real gate and recorder.
    void beforePane() override {
        attachGate.setFreeSpaceProbe(
            [](QString, app::AttachGate::Log) -> QCoro::Task<std::optional<qint64>> {
                co_return 1LL << 40;
            });
        app::MeetingRecorder::Options o;
        o.supportDir = dir.path();
        o.makeCapture = [this] { return std::make_unique<SilentCapture>(&micPresent); };
        o.findEncoder = [] { return std::optional<QString>(); };
        recorder = std::make_unique<app::MeetingRecorder>(time, o);
        ComposerSeams seams;
        seams.mentionTargets = [this](const QString& roomId) -> QList<MentionCandidate> {
            const app::ThreadPtr room = service->findThread(roomId);
            if (!room) return {};
            return mentionCandidatesOf(
                app::rooms::roomMentionTargets(*room, kEmail, std::optional<qint64>(7)));
        };
        deps = std::make_shared<WritingDeps>();
        deps->port = std::make_shared<ServiceComposerPort>(*service, seams);
        deps->recorder = new RecorderPort(*recorder, time, recorder.get());
        deps->speech = std::make_shared<NoSpeechRecognizer>();
        gatePort = std::make_unique<GateUploads>(attachGate);
        deps->gate = gatePort.get();
        deps->cacheDir = cache.path();
        deps->supportDir = dir.path();
        deps->time = &time;
        addWriting(*builders, deps);
    }
    Composer* composer() const { return pane->findChild<Composer*>(); }
    VqDialog* dialog() const {
        return pane->window()->findChild<VqDialog*>(QStringLiteral("uploadApprovalDialog"));
    }
    QList<QWidget*> cards() const {
        return dialog() ? dialog()->findChildren<QWidget*>(QStringLiteral("uploadCard"))
                        : QList<QWidget*>{};
    }
    bool titled(const QString& title) const {
        for (const QLabel* l : dialog()->findChildren<QLabel*>())
            if (l->text() == title) return true;
        return false;
    }
    static QString named(const QWidget* in, const char* name) {
        const auto* w = in->findChild<QWidget*>(QLatin1String(name));
        return w ? w->accessibleName() : QStringLiteral("<absent>");
    }
    void click(QWidget* in, const char* name) {
        auto* b = in->findChild<QAbstractButton*>(QLatin1String(name));
        ASSERT_TRUE(b) << name;
        QTest::mouseClick(b, Qt::LeftButton);
        settle();
    }
    void select(const QString& id) {
        ASSERT_TRUE(vq::test::qtRun(service->selectThread(id)));
        settle();
    }
};

TEST_F(WritingJoinsTest, PickerListsTheRoomsPeopleThenItsAis) {
    app::ChatThread room = chat(QStringLiteral("r1"), 1);
    room.isRoom = true;
    room.members = {kEmail, QStringLiteral("dana@example.org")};
    app::RoomBot mine;
    mine.vid = 7;
    mine.device = QStringLiteral("studio");
    app::RoomBot relay;
    relay.vid = 9;
    relay.owner = QStringLiteral("dana@example.org");
    room.bots = {mine, relay};
    writeThread(room);
    start();
    select(QStringLiteral("r1"));
    ComposerField* field = composer()->field();
    field->setFocus();
    QTest::keyClicks(field, QStringLiteral("hi @"));
    settle();
    QStringList rows;
    for (const MentionCandidate& c : composer()->candidates())
        rows << QStringLiteral("%1 %2 %3").arg(c.isBot ? "ai" : "person", c.label, c.relation);
    const QString me = app::rooms::shortDisplayName(kEmail);
    EXPECT_EQ(rows, (QStringList{QStringLiteral("person %1 me").arg(me).trimmed(),
                                 QStringLiteral("person dana "), QStringLiteral("ai studio mine"),
                                 QStringLiteral("ai device-9 relay")}));
    QTest::keyClick(field, Qt::Key_Down);
    QTest::keyClick(field, Qt::Key_Return);
    settle();
    EXPECT_EQ(field->toPlainText(), QStringLiteral("hi @dana "));
}

TEST_F(WritingJoinsTest, GateRequestsAreDecidedInTheDialog) {
    Lang ko(AppLang::ko);
    writeThread(chat(QStringLiteral("c1"), 1));
    start();
    app::AttachGate& gate = attachGate;
    // Two uploads as the host's routes ask for them: the gate's own reasons.
    QList<std::optional<std::optional<QString>>> outcome(2);
    const auto ask = [&gate, &outcome](int slot, qint64 bytes, QString sender, QString room) {
        [](app::AttachGate& gate, QList<std::optional<std::optional<QString>>>& outcome, int slot,
           qint64 bytes, QString sender, QString room) -> QCoro::Task<> {
            app::AttachApprovalRequest r;
            r.senderVid = 50 + slot;
            r.senderLabel = sender;
            r.roomTitle = room;
            r.fileName = QStringLiteral("big%1.bin").arg(slot);
            r.size = bytes;
            auto evaluateTask = gate.evaluate(r.senderVid, bytes, QDir::tempPath());
            r.reasons = co_await std::move(evaluateTask);
            outcome[slot] = co_await gate.ask(r);
        }(gate, outcome, slot, bytes, std::move(sender), std::move(room));
    };
    ask(0, 150LL << 20, QStringLiteral("G-laptop"), QStringLiteral("Shared"));
    ask(1, 600LL << 20, QString(), QString());
    ASSERT_TRUE(vq::waitFor([&] { return gate.pending().size() == 2; }));
    settle();
    ASSERT_TRUE(dialog());
    EXPECT_TRUE(titled(u8("첨부 업로드 승인 (2건)")));
    ASSERT_EQ(cards().size(), 2);
    const struct {
        const char* detail;
        const char* reasons;
    } shown[] = {
        {"150 MB · G-laptop · Shared", "100MB 초과"},
        {"600 MB", "100MB 초과 · 1시간 누적 500MB 초과"},
    };
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(named(cards()[i], "uploadDetail"), u8(shown[i].detail)) << i;
        EXPECT_EQ(named(cards()[i], "uploadReasons"), u8(shown[i].reasons)) << i;
    }
    // Allowed: a token the gate takes once for those bytes.
    click(cards()[0], "allow");
    ASSERT_TRUE(outcome[0].has_value());
    ASSERT_TRUE(outcome[0]->has_value());
    EXPECT_TRUE(gate.consumeToken(**outcome[0], 150LL << 20));
    EXPECT_FALSE(gate.consumeToken(**outcome[0], 150LL << 20));
    ASSERT_TRUE(dialog());
    EXPECT_TRUE(titled(u8("첨부 업로드 승인 (1건)")));
    click(dialog(), "refuseAll");
    ASSERT_TRUE(outcome[1].has_value());
    EXPECT_FALSE(outcome[1]->has_value());
    EXPECT_FALSE(dialog());
}

TEST_F(WritingJoinsTest, RecordTileStartsTheRecorder) {
    Lang en(AppLang::en);
    writeThread(chat(QStringLiteral("c1"), 1));
    start();
    const struct {
        bool mic;
        const char* snack;
        bool recording;
    } cases[] = {
        {false, "No microphone", false},
        {true, "", true},
    };
    for (const auto& c : cases) {
        micPresent = c.mic;
        composer()->startRecording();
        ASSERT_TRUE(vq::waitFor([&] {
            settle();
            return c.recording ? recorder->active()
                               : SnackHost::of(pane)->currentText().startsWith(c.snack);
        })) << c.snack;
        EXPECT_EQ(composer()->recordingBar()->isVisible(), c.recording);
    }
    // A finished part the recorder hands on goes out with the part's text.
    QFile part(dir.path() + QStringLiteral("/part01.m4a"));
    ASSERT_TRUE(part.open(QIODevice::WriteOnly));
    part.write("not really audio");
    part.close();
    recorder->onSegment(part.fileName(), 1);
    ASSERT_TRUE(vq::waitFor([&] {
        settle();
        const auto& ms = thread(QStringLiteral("c1"))->messages;
        return ms.size() > 1 && !ms.last().attachments.isEmpty();
    }));
    // Done: the last part goes too, and the bar leaves.
    click(composer()->recordingBar(), "recDone");
    ASSERT_TRUE(vq::waitFor([&] {
        settle();
        return !recorder->active();
    }));
    EXPECT_FALSE(composer()->recordingBar()->isVisible());
}

}  // namespace
}  // namespace vq::chat::test
