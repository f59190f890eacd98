// The chat pane's mode bar over a real chat service: where this device's AI runs, read
// from the service's settings, in its chats, its rooms and a room another device hosts
// alike. Opening a guest room (or any room of a remote host) asks the host, so this runs
// in the test's own namespace, where nothing answers.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include "chat/chat_records.h"
#include "chat/chat_service.h"
#include "chat/guides/guides.h"
#include "chat_test_fakes.h"
#include "i18n/tr.h"
#include "qt_testutil.h"
#include "ui/chat/chat_pane.h"
#include "ui/chat/service_pane_backend.h"
#include "ui/shot.h"
#include "ui/snack_host.h"
#include "util/app_time.h"

namespace vq::chat {
namespace {

app::ChatThread thread(const QString& id, const QString& title, bool room, qint64 at) {
    app::ChatThread t(id, title, at,
                      {app::ChatMessage(app::ChatRole::user, QStringLiteral("hello"), at - 60),
                       app::ChatMessage(app::ChatRole::assistant, QStringLiteral("Hi!"), at)});
    t.isRoom = room;
    return t;
}

class IdleCore final : public PaneAppCore {
  public:
    std::optional<qint64> accountId() const override { return 42; }
    std::optional<qint64> vid() const override { return 5; }
    QString meshAddress() const override { return {}; }
    QString email() const override { return QStringLiteral("owner@example.test"); }
    void log(const QString&) override {}
};

struct Expect {
    const char* chat;
    // A room of this device (none for a client of a remote host: its rooms live there),
    // and a room another device hosts, which reads alike.
    const char* room;
    const char* guest;
};

struct BarSetup {
    const char* name;
    const char* config;  // "chat_config.json", none when null
    AppLang lang;
    Expect expect;
};

TEST(GuestRoomModeBar, SaysWhereThisDevicesAiRunsInEveryThread) {
    const qint64 now = 1'741'359'600;
    const QString chat = QStringLiteral("1741359000001_c");
    const QString room = QStringLiteral("1741359000002_r");
    const QString guest = QStringLiteral("1741359000003_g1");
    const QList<BarSetup> setups = {
        {"local",
         nullptr,
         AppLang::en,
         {"This computer's AI · Claude Code (local)", "This computer's AI · Claude Code (local)",
          "This computer's AI · Claude Code (local)"}},
        {"serving",
         R"({"hostServing":true})",
         AppLang::en,
         {"This computer is the AI host · Claude Code (accepting devices)",
          "This computer is the AI host · Claude Code (accepting devices)",
          "This computer is the AI host · Claude Code (accepting devices)"}},
        {"remote host",
         R"({"remoteHost":"100.65.2.42","remoteHostVid":66090,"remoteHostName":"studio-mac"})",
         AppLang::en,
         {"AI host: studio-mac (100.65.2.42)", nullptr, "AI host: studio-mac"}},
        {"remote host, Korean",
         R"({"remoteHost":"100.65.2.42","remoteHostVid":66090,"remoteHostName":"studio-mac"})",
         AppLang::ko,
         {"AI 호스트: studio-mac (100.65.2.42)", nullptr, "AI 호스트: studio-mac"}},
        {"borrowed",
         R"({"remoteHost":"100.65.2.42","remoteHostVid":66090,"remoteHostName":"studio-mac","borrowedEngine":true})",
         AppLang::en,
         {"Shared AI: studio-mac (100.65.2.42) · your chats stay on this device",
          "Shared AI: studio-mac · your chats stay on this device",
          "Shared AI: studio-mac · your chats stay on this device"}},
        {"remote host without a name",
         R"({"remoteHostVid":66090})",
         AppLang::en,
         {"AI host: 기기 #66090", nullptr, "AI host: 기기 #66090"}},
    };
    for (const BarSetup& setup : setups) {
        SCOPED_TRACE(setup.name);
        setCurrentLang(setup.lang);
        QTemporaryDir dir;
        vq::test::TestHome testHome{dir.path() + "/home"};
        const QString chatDir = dir.path() + QStringLiteral("/chat/42");
        ASSERT_TRUE(QDir().mkpath(chatDir + QStringLiteral("/chat_threads")));
        const QList<app::ChatThread> threads = {
            thread(chat, QStringLiteral("Export check"), false, now - 40),
            thread(room, QStringLiteral("Launch"), true, now - 30),
            thread(guest, QStringLiteral("Mina's plans"), true, now - 20),
        };
        for (const auto& t : threads) {
            QFile f(chatDir + QStringLiteral("/chat_threads/") + t.id + QStringLiteral(".json"));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(QByteArray::fromStdString(t.toJson().dump()));
        }
        app::GuestRoomBinding g;
        g.roomId = guest;
        g.hostVid = 66070;
        g.hostName = QStringLiteral("mina-mac");
        g.hostAccount = 77;
        QFile bindings(chatDir + QStringLiteral("/guest_rooms.json"));
        ASSERT_TRUE(bindings.open(QIODevice::WriteOnly));
        bindings.write(QByteArray::fromStdString(app::Json::array({g.toJson()}).dump()));
        bindings.close();
        if (setup.config) {
            QFile config(chatDir + QStringLiteral("/chat_config.json"));
            ASSERT_TRUE(config.open(QIODevice::WriteOnly));
            config.write(setup.config);
        }

        app::ManualAppTime time(now * 1000);
        vq::test::FakeChatCore core;
        vq::test::RecordingAi ai;
        app::ChatService service(time, app::ChatService::Options{dir.path()});
        service.wire(&core, nullptr, nullptr, &ai);
        IdleCore paneCore;
        app::rooms::GuideActions guides;
        auto backend = std::make_shared<ServicePaneBackend>(service, paneCore, guides);
        auto window = std::make_unique<QWidget>();
        auto* col = new QVBoxLayout(window.get());
        col->setContentsMargins(0, 0, 0, 0);
        SnackHost::install(window.get());
        auto* pane = new ChatPane(backend, time, window.get());
        col->addWidget(pane);
        window->resize(760, 420);
        window->show();
        ASSERT_TRUE(vq::waitFor([&] { return service.loaded(); }));
        for (const auto& [id, want] :
             {std::pair{chat, setup.expect.chat}, std::pair{room, setup.expect.room},
              std::pair{guest, setup.expect.guest}}) {
            if (!want) continue;
            SCOPED_TRACE(id.toStdString());
            auto select = [](app::ChatService* s, QString id) -> QCoro::Task<> {
                try {
                    auto task = s->selectThread(std::move(id));
                    co_await std::move(task);
                } catch (const std::exception&) {
                    // Hosts do not answer here; the thread opens anyway.
                }
            };
            ASSERT_TRUE(vq::test::qtRun(select(&service, id)));
            ASSERT_TRUE(
                vq::waitFor([&] { return service.currentThreadId() == std::optional(id); }));
            EXPECT_TRUE(vq::waitFor([&] { return pane->modeText() == QString::fromUtf8(want); }))
                << pane->modeText().toStdString();
            if (id == guest)
                shot(window.get(),
                     QStringLiteral("pane-guest-room-") +
                         QString::fromUtf8(setup.name).remove(u',').replace(u' ', u'-'));
        }
        window.reset();
        backend.reset();
        EXPECT_TRUE(service.shutDown(std::chrono::seconds(20)));
    }
    setCurrentLang(AppLang::en);
}

}  // namespace
}  // namespace vq::chat
