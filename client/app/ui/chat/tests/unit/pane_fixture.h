#pragma once
// A real chat service on a temporary application folder with fixture threads, the pane
// over it in a window of its own, a manual clock, and fakes only where no real part
// exists here: the application core's fields and the AI (regeneration, stop, the rule
// gate's mode).

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <QWidget>

#include <functional>
#include <memory>
#include <stdexcept>

#include "chat/chat_records.h"
#include "chat/chat_service.h"
#include "chat/guides/guides.h"
#include "chat/store_files.h"
#include "chat_test_fakes.h"
#include "chat_test_util.h"
#include "qt_testutil.h"
#include "ui/chat/chat_pane.h"
#include "ui/chat/service_pane_backend.h"
#include "ui/shot.h"
#include "ui/snack_host.h"
#include "util/app_time.h"

namespace vq::chat::test {

inline constexpr qint64 kAccount = 42;
inline const QString kEmail = QStringLiteral("owner@example.test");

class FakePaneCore final : public PaneAppCore {
  public:
    std::optional<qint64> account = kAccount;
    QStringList lines;
    std::optional<qint64> vidValue = 5;
    QString mesh;
    std::optional<qint64> accountId() const override { return account; }
    std::optional<qint64> vid() const override { return vidValue; }
    QString meshAddress() const override { return mesh; }
    QString email() const override { return kEmail; }
    void log(const QString& line) override { lines.append(line); }
};

// The AI as the pane calls it: what was asked is recorded; a mode switch writes the
// enforcement event the rule machinery would, or fails when told to.
class FakePaneAi final : public PaneAiPort {
  public:
    QString auditPath;
    int regenerated = 0;
    QStringList stopped;
    QStringList reclassed;
    RuleEnforceMode mode = RuleEnforceMode::ask;
    QList<RuleEnforceMode> switched;
    bool failSwitch = false;

    QCoro::Task<> regenerate() override {
        ++regenerated;
        co_return;
    }
    QCoro::Task<> reclassAsTask(QString threadId) override {
        reclassed.append(threadId);
        co_return;
    }
    QCoro::Task<> stop(QString threadId) override {
        stopped.append(threadId);
        co_return;
    }
    RuleEnforceMode ruleEnforceMode() const override { return mode; }
    QCoro::Task<> setRuleEnforceMode(RuleEnforceMode m) override {
        switched.append(m);
        if (failSwitch) throw std::runtime_error("rule_enforce.json: disk full");
        mode = m;
        QFile f(auditPath);
        if (f.open(QIODevice::Append)) {
            f.write(m == RuleEnforceMode::passAll
                        ? QByteArray(R"({"k":"enforce-off","at":1700000100,"note":")") +
                              kPassAllNote + "\"}\n"
                        : QByteArrayLiteral(R"({"k":"enforce","at":1700000100,"note":"ask"})"
                                            "\n"));
        }
        co_return;
    }
};

inline app::ChatMessage message(app::ChatRole role, const QString& text, qint64 ts) {
    return app::ChatMessage(role, text, ts);
}

class PaneTest : public ::testing::Test {
  protected:
    QTemporaryDir dir;
    vq::test::TestHome testHome{dir.path() + "/home"};
    app::ManualAppTime time{1'741'359'600'000};  // 2025-03-07
    vq::test::FakeChatCore core;
    vq::test::RecordingAi ai;
    std::unique_ptr<app::ChatService> service;
    FakePaneCore paneCore;
    FakePaneAi paneAi;
    app::rooms::GuideActions guides;
    std::shared_ptr<ServicePaneBackend> backend;
    // What a fixture puts into the panes it builds (none by default).
    std::shared_ptr<PaneBuilders> builders = std::make_shared<PaneBuilders>();
    std::unique_ptr<QWidget> window;
    ChatPane* pane = nullptr;

    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        core.accountValue = kAccount;
        core.emailValue = kEmail;
        paneAi.auditPath = chatDir() + QStringLiteral("/rule_audit.jsonl");
        QDir().mkpath(chatDir() + QStringLiteral("/chat_threads"));
    }
    void TearDown() override {
        window.reset();
        backend.reset();
        if (service) vq::test::qtRun(service->settle());
        service.reset();
    }

    // What a fixture registers with the service in place, before the pane is built.
    virtual void beforePane() {}

    QString chatDir() const { return dir.path() + QStringLiteral("/chat/42"); }
    qint64 now() const { return time.nowSecs(); }

    void writeThread(const app::ChatThread& t) {
        QFile f(chatDir() + QStringLiteral("/chat_threads/") + t.id + QStringLiteral(".json"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray::fromStdString(t.toJson().dump()));
    }
    // A chat of n messages, user and assistant in turn, a minute apart, ending now.
    app::ChatThread chat(const QString& id, int n, qint64 updated = 0) {
        QList<app::ChatMessage> ms;
        for (int i = 0; i < n; ++i)
            ms.append(message(
                i % 2 ? app::ChatRole::assistant : app::ChatRole::user,
                QStringLiteral("message %1 of %2 — some words to wrap a little").arg(i).arg(id),
                now() - (n - i) * 60));
        return app::ChatThread(id, id, updated ? updated : now(), ms);
    }

    // Makes the pane's backend over the service (a subclass that changes a step).
    using BackendMaker = std::function<std::shared_ptr<ServicePaneBackend>(app::ChatService&)>;

    // Starts the service and the pane over it, and waits until the threads are in.
    void start(QSize size = QSize(720, 560), const BackendMaker& make = nullptr) {
        service = std::make_unique<app::ChatService>(time, app::ChatService::Options{dir.path()});
        service->wire(&core, nullptr, nullptr, &ai);
        beforePane();
        backend = make ? make(*service)
                       : std::make_shared<ServicePaneBackend>(*service, paneCore, guides, &paneAi);
        window = std::make_unique<QWidget>();
        auto* col = new QVBoxLayout(window.get());
        col->setContentsMargins(0, 0, 0, 0);
        SnackHost::install(window.get());
        pane = new ChatPane(backend, time, builders, window.get());
        col->addWidget(pane);
        window->resize(size);
        window->show();
        ASSERT_TRUE(vq::waitFor([&] { return service->loaded(); }));
        settle();
    }

    app::ThreadPtr thread(const QString& id) const { return service->findThread(id); }
    // Changes a thread as a turn would and tells the listeners.
    template <typename Fn>
    void change(const QString& id, Fn fn) {
        app::ThreadPtr t = thread(id);
        ASSERT_TRUE(t);
        service->store().editUnsaved(*t, fn);
    }
    // Runs what the event loop holds now (posted calls, layouts, deferred deletes).
    static void settle() {
        for (int i = 0; i < 3; ++i) {
            QCoreApplication::processEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }
};

}  // namespace vq::chat::test
