#include "composer_gallery.h"
#include "chat_scene_fakes.h"

#include <QAbstractButton>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QMimeData>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include <cstdio>
#include <memory>
#include <stdexcept>

#include "chat/chat_records.h"
#include "chat/chat_seams.h"
#include "chat/chat_service.h"
#include "chat/guides/guides.h"
#include "i18n/tr.h"
#include "ui/chat/chat_pane.h"
#include "ui/chat/composer/composer.h"
#include "ui/chat/composer/composer_widgets.h"
#include "ui/chat/composer/find_bar.h"
#include "ui/chat/composer/model_sheet.h"
#include "ui/chat/composer/voice_dictation.h"
#include "ui/chat/service_pane_backend.h"
#include "ui/shot.h"
#include "ui/snack_host.h"
#include "util/app_time.h"

using namespace vq;
using namespace vq::chat;

namespace gallery {

// Named, not anonymous: the gallery builds as one unit with the other pages.
namespace composer_pages {

constexpr qint64 kNowMs = 1'741'359'600'000;  // 2025-03-07 15:00 UTC

QString pick(const char* en, const char* ko) {
    return QString::fromUtf8(useKorean() ? ko : en);
}

// The service's port with the guest-room state a page asks for.
class GuestPort final : public ServiceComposerPort {
  public:
    using ServiceComposerPort::ServiceComposerPort;
    bool removed = false, hostDown = false;
    std::optional<Thread> current() const override {
        auto t = ServiceComposerPort::current();
        if (t && (removed || hostDown)) {
            t->guestRoom = true;
            t->guestRemoved = removed;
            t->guestHostDown = hostDown;
        }
        return t;
    }
};

class Recorder final : public MeetingRecorderPort {
  public:
    bool on = false, isPaused = false;
    bool active() const override { return on; }
    bool paused() const override { return isPaused; }
    qint64 elapsedSecs() const override { return 3723; }
    int parts() const override { return 2; }
    double level() const override { return 0.6; }
    QCoro::Task<StartResult> start() override {
        on = true;
        emit changed();
        co_return StartResult::ok;
    }
    void pause() override {}
    void resume() override {}
    QCoro::Task<std::optional<QString>> stop() override { co_return std::nullopt; }
    void cancel() override {}
};

// A recogniser that is there and hears a sentence.
class Recognizer final : public SpeechRecognizer {
  public:
    bool available() const override { return true; }
    void listen(const QString&) override {}
    void stop() override {}
};

class Gate final : public UploadGatePort {
  public:
    QList<UploadAsk> asks;
    QList<UploadAsk> pending() const override { return asks; }
    void decide(const QString&, bool) override {}
    void decideAll(bool) override {}
};

struct Scene {
    QTemporaryDir dir;
    app::ManualAppTime time{kNowMs};
    GalleryCore core;
    GalleryAiPort ai;
    GalleryPaneCore paneCore;
    IdlePaneAi paneAi;
    app::rooms::GuideActions guides;
    Recorder recorder;
    Gate gate;
    std::unique_ptr<app::ChatService> service;
    std::shared_ptr<GuestPort> port;
    std::shared_ptr<ComposerDrafts> drafts = std::make_shared<ComposerDrafts>();
    std::shared_ptr<SpeechRecognizer> speech = std::make_shared<NoSpeechRecognizer>();
    std::shared_ptr<AttachPicker> picker;
    std::shared_ptr<ServicePaneBackend> backend;
    std::shared_ptr<PaneBuilders> builders = std::make_shared<PaneBuilders>();
    std::unique_ptr<QWidget> window;
    ChatPane* pane = nullptr;

    void write(const app::ChatThread& t) {
        const QString d = dir.path() + QStringLiteral("/chat/42/chat_threads");
        QDir().mkpath(d);
        QFile f(d + u'/' + t.id + QStringLiteral(".json"));
        if (f.open(QIODevice::WriteOnly)) f.write(QByteArray::fromStdString(t.toJson().dump()));
    }
    void start(QSize size, QList<MentionCandidate> targets = {}) {
        service = std::make_unique<app::ChatService>(time, app::ChatService::Options{dir.path()});
        service->wire(&core, nullptr, nullptr, &ai);
        ComposerSeams seams;
        seams.mentionTargets = [targets](const QString&) { return targets; };
        port = std::make_shared<GuestPort>(*service, seams);
        auto deps = std::make_shared<WritingDeps>();
        deps->port = port;
        deps->drafts = drafts;
        deps->recorder = &recorder;
        deps->gate = &gate;
        deps->speech = speech;
        deps->picker = picker;
        deps->cacheDir = dir.path();
        deps->supportDir = dir.path();
        deps->time = &time;
        addWriting(*builders, deps);
        backend = std::make_shared<ServicePaneBackend>(*service, paneCore, guides, &paneAi);
        window = std::make_unique<QWidget>();
        auto* col = new QVBoxLayout(window.get());
        col->setContentsMargins(0, 0, 0, 0);
        SnackHost::install(window.get());
        pane = new ChatPane(backend, time, builders, window.get());
        pane->env()->random = [](int) { return 0; };
        col->addWidget(pane);
        window->resize(size);
        window->show();
        waitFor([&] { return service->loaded(); });
        waitFor([] { return false; }, 50);
    }
    Composer* composer() const { return pane->findChild<Composer*>(); }
    void settle(int ms = 400) {
        for (int i = 0; i < ms / 20; ++i) {
            time.advance(20);
            waitFor([] { return false; }, 5);
        }
    }
    ~Scene() {
        window.reset();
        backend.reset();
        port.reset();
        // As the app ends it: the service's calls in flight (a room host's list asked
        // at start) end before it goes, instead of waiting for good on a service gone.
        if (service) service->shutDown(app::TaskScope::kDrainLimit);
        service.reset();
    }
};

app::ChatThread room(bool korean) {
    const qint64 now = kNowMs / 1000;
    auto m = [&](app::ChatRole r, const char* en, const char* ko, qint64 at) {
        app::ChatMessage msg(r, QString::fromUtf8(korean ? ko : en), now - at);
        if (r == app::ChatRole::user) msg.sender = QStringLiteral("me@example.test");
        return msg;
    };
    QList<app::ChatMessage> ms{
        m(app::ChatRole::user, "Where did we put the March budget report?",
          "3월 예산 보고서 어디에 뒀죠?", 900),
        m(app::ChatRole::assistant, "The March budget report is in finance/2025-03/report.xlsx.",
          "3월 예산 보고서는 finance/2025-03/report.xlsx 에 있습니다.", 840),
        m(app::ChatRole::user, "Please compare it with the February budget.",
          "2월 예산과 비교해 주세요.", 600),
        m(app::ChatRole::assistant,
          "Compared with February, the March budget is 4% lower; travel dropped the most.",
          "2월과 비교하면 3월 예산이 4% 적고, 출장비가 가장 많이 줄었습니다.", 540),
    };
    app::ChatThread t(QStringLiteral("1741350000000_0101"),
                      korean ? QString::fromUtf8("예산") : QStringLiteral("Budget"), now, ms);
    t.isRoom = true;
    t.members = {QStringLiteral("me@example.test"), QStringLiteral("mina@example.test")};
    return t;
}

bool save(QWidget* w, const QString& out, const QString& name) {
    const QImage image = shot(w, QString());
    const QString file = QDir(out).filePath(name + QStringLiteral(".png"));
    if (image.isNull() || !image.save(file)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
        return false;
    }
    return true;
}

QList<MentionCandidate> people() {
    return {
        {false, QStringLiteral("me"), QStringLiteral("p:me@example.test"), QStringLiteral("me")},
        {false, QStringLiteral("mina"), QStringLiteral("p:mina@example.test"), QString()},
        {true, QStringLiteral("studio-mac"), QStringLiteral("b:5"), QStringLiteral("mine")},
        {true, QStringLiteral("mina-laptop"), QStringLiteral("b:9"), QStringLiteral("relay")}};
}

// A photo library the app may not read.
class FailingPicker final : public AttachPicker {
  public:
    QCoro::Task<QStringList> pickMedia(QWidget*) override {
        throw std::runtime_error(useKorean() ? "사진 보관함에 접근할 권한이 없습니다."
                                             : "No permission to read the photo library.");
        co_return {};
    }
    QCoro::Task<QStringList> pickFiles(QWidget* parent) override { return pickMedia(parent); }
};

bool composerPages(const QString& out, const QString& suffix) {
    bool ok = true;
    const bool ko = useKorean();
    {  // quotes, files, the "@" picker
        Scene s;
        s.write(room(ko));
        s.start(QSize(760, 620), people());
        const QString id = QStringLiteral("1741350000000_0101");
        s.drafts->addQuote(
            id, {QStringLiteral("studio-mac"),
                 pick("Compared with February, the March budget is 4% lower;\ntravel dropped "
                      "the most.",
                      "2월과 비교하면 3월 예산이 4% 적고,\n출장비가 가장 많이 줄었습니다."),
                 true});
        s.composer()->addFiles({QStringLiteral("/Users/me/Desktop/receipt.png"),
                                QStringLiteral("/Users/me/Documents/budget-2025-03.xlsx")});
        s.composer()->field()->setFocus();
        s.composer()->field()->insertPlainText(pick("Ask ", "물어봐 ") + QStringLiteral("@"));
        s.settle();
        ok &= save(s.window.get(), out, QStringLiteral("composer-picker-") + suffix);
        // The drop overlay over the same pane.
        QMimeData drop;
        drop.setUrls({QUrl::fromLocalFile(QStringLiteral("/tmp/a.png"))});
        QDragEnterEvent enter(QPoint(200, 200), Qt::CopyAction, &drop, Qt::LeftButton, {});
        QCoreApplication::sendEvent(s.pane, &enter);
        s.settle(100);
        ok &= save(s.window.get(), out, QStringLiteral("composer-drop-") + suffix);
        QDragLeaveEvent leave;
        QCoreApplication::sendEvent(s.pane, &leave);
        // The attach sheet.
        s.composer()->field()->clear();
        s.composer()->openAttachSheet();
        s.settle();
        ok &= save(s.window.get(), out, QStringLiteral("composer-attach-") + suffix);
    }
    {  // a pick from the gallery that fails: its error on the red snack bar
        Scene s;
        s.picker = std::make_shared<FailingPicker>();
        s.write(room(ko));
        s.start(QSize(760, 420));
        s.composer()->openAttachSheet();
        s.settle();
        if (auto* tile = s.pane->findChild<QAbstractButton*>(QStringLiteral("attachGallery")))
            tile->click();
        s.settle();
        ok &= save(s.window.get(), out, QStringLiteral("composer-pick-error-") + suffix);
    }
    for (const bool removed : {true, false}) {  // the guest-room bars
        Scene s;
        s.write(room(ko));
        s.start(QSize(760, 420));
        s.port->removed = removed;
        s.port->hostDown = !removed;
        emit s.port->changed();
        s.settle(100);
        ok &=
            save(s.window.get(), out,
                 QStringLiteral("composer-") +
                     (removed ? QStringLiteral("removed-") : QStringLiteral("hostdown-")) + suffix);
    }
    {  // find, then the recording bar
        Scene s;
        s.write(room(ko));
        s.start(QSize(760, 520));
        s.pane->toggleFind();
        s.settle(50);
        auto* find = s.pane->findChild<FindBar*>();
        find->field()->setText(pick("budget march", "예산 3월"));
        s.settle();
        find->step(-1);
        s.settle();
        ok &= save(s.window.get(), out, QStringLiteral("composer-find-") + suffix);
        s.pane->setFindOpen(false);
        s.composer()->startRecording();
        s.settle(100);
        ok &= save(s.window.get(), out, QStringLiteral("composer-recording-") + suffix);
    }
    {  // the voice bar while listening
        Scene s;
        s.speech = std::make_shared<Recognizer>();
        s.write(room(ko));
        s.start(QSize(760, 420));
        s.composer()->voice()->toggle();
        s.composer()->voice()->press();
        emit s.speech->result(pick("compare the travel costs", "출장비를 비교해 줘"), false);
        s.settle(100);
        ok &= save(s.window.get(), out, QStringLiteral("composer-voice-") + suffix);
        s.composer()->voice()->release(false);
        s.settle(1200);
    }
    for (const bool running : {false, true}) {  // the model sheet
        Scene s;
        app::ChatThread t = room(ko);
        t.modelPinned = QStringLiteral("sonnet");
        s.write(t);
        s.start(QSize(760, 560));
        if (running) {
            s.service->turnLedger().enter(t.id);
            emit s.service->changed();
        }
        s.pane->env()->openModelSheet();
        s.settle();
        ok &= save(s.window.get(), out,
                   QStringLiteral("composer-model-") +
                       (running ? QStringLiteral("running-") : QStringLiteral("idle-")) + suffix);
        s.service->turnLedger().clear();
    }
    {  // three uploads waiting
        Scene s;
        s.gate.asks = {
            {QStringLiteral("1"),
             QStringLiteral("G-laptop"),
             QStringLiteral("Shared"),
             QStringLiteral("site-footage-2025-03-07.mov"),
             157286400,
             {QStringLiteral("size")}},
            {QStringLiteral("2"),
             QStringLiteral("G-laptop"),
             QStringLiteral("Shared"),
             QStringLiteral("scan.zip"),
             320LL << 20,
             {QStringLiteral("size"), QStringLiteral("quota")}},
            {QStringLiteral("3"),
             QString(),
             QString(),
             QStringLiteral("notes.txt"),
             2048,
             {QStringLiteral("disk")}},
        };
        s.write(room(ko));
        s.start(QSize(760, 640));
        s.settle(200);
        ok &= save(s.window.get(), out, QStringLiteral("composer-uploads-") + suffix);
    }
    return ok;
}

}  // namespace composer_pages

bool renderComposerPages(const QString& out, const QString& palette) {
    const AppLang before = currentLang();
    bool ok = true;
    for (const auto& [lang, code] : {std::pair{AppLang::en, "en"}, std::pair{AppLang::ko, "ko"}}) {
        setCurrentLang(lang);
        ok &= composer_pages::composerPages(out, QString::fromLatin1(code) + u'-' + palette);
    }
    setCurrentLang(before);
    return ok;
}

}  // namespace gallery
