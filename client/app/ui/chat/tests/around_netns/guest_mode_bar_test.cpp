// The chat pane's mode bar over a real chat service: this computer's AI in its own chats
// and rooms, the host's in a room another device hosts. Opening a guest room asks its
// host, so this runs in the test's own namespace, where nothing answers.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include "chat/chat_records.h"
#include "chat/chat_service.h"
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
    QString meshAddress() const override { return {}; }
    QString email() const override { return QStringLiteral("owner@example.test"); }
    void log(const QString&) override {}
};

TEST(GuestRoomModeBar, NamesTheAiOfTheOpenThreadsHost) {
    const qint64 now = 1'741'359'600;
    const QString named = QStringLiteral("1741359000003_g1");
    const QString unnamed = QStringLiteral("1741359000004_g2");
    struct Case {
        QString id;
        const char* en;
        const char* ko;
    };
    const QList<Case> cases = {
        {QStringLiteral("1741359000001_c"), "This computer's AI · Claude Code (local)",
         "이 컴퓨터의 AI · Claude Code (로컬)"},
        {QStringLiteral("1741359000002_r"), "This computer's AI · Claude Code (local)",
         "이 컴퓨터의 AI · Claude Code (로컬)"},
        // The host's name as the join recorded it; without one, its device number.
        {named, "AI host: mina-mac", "AI 호스트: mina-mac"},
        {unnamed, "AI host: 기기 #66071", "AI 호스트: 기기 #66071"},
    };
    for (const auto& [lang, code] : {std::pair{AppLang::en, "en"}, std::pair{AppLang::ko, "ko"}}) {
        setCurrentLang(lang);
        QTemporaryDir dir;
        const QString chatDir = dir.path() + QStringLiteral("/chat/42");
        ASSERT_TRUE(QDir().mkpath(chatDir + QStringLiteral("/chat_threads")));
        const QList<app::ChatThread> threads = {
            thread(cases[0].id, QStringLiteral("Export check"), false, now - 40),
            thread(cases[1].id, QStringLiteral("Launch"), true, now - 30),
            thread(named, QStringLiteral("Mina's plans"), true, now - 20),
            thread(unnamed, QStringLiteral("Studio"), true, now - 10),
        };
        for (const auto& t : threads) {
            QFile f(chatDir + QStringLiteral("/chat_threads/") + t.id + QStringLiteral(".json"));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(QByteArray::fromStdString(t.toJson().dump()));
        }
        auto guests = app::Json::array();
        for (const auto& [id, vid, name] :
             {std::tuple{named, 66070, "mina-mac"}, std::tuple{unnamed, 66071, ""}}) {
            app::GuestRoomBinding g;
            g.roomId = id;
            g.hostVid = vid;
            g.hostName = QString::fromUtf8(name);
            g.hostAccount = 77;
            guests.push_back(g.toJson());
        }
        QFile bindings(chatDir + QStringLiteral("/guest_rooms.json"));
        ASSERT_TRUE(bindings.open(QIODevice::WriteOnly));
        bindings.write(QByteArray::fromStdString(guests.dump()));
        bindings.close();

        app::ManualAppTime time(now * 1000);
        vq::test::FakeChatCore core;
        vq::test::RecordingAi ai;
        app::ChatService service(time, app::ChatService::Options{dir.path()});
        service.wire(&core, nullptr, nullptr, &ai);
        IdleCore paneCore;
        auto backend = std::make_shared<ServicePaneBackend>(service, paneCore);
        auto window = std::make_unique<QWidget>();
        auto* col = new QVBoxLayout(window.get());
        col->setContentsMargins(0, 0, 0, 0);
        SnackHost::install(window.get());
        auto* pane = new ChatPane(backend, time, window.get());
        col->addWidget(pane);
        window->resize(760, 420);
        window->show();
        ASSERT_TRUE(vq::waitFor([&] { return service.loaded(); }));
        for (const Case& c : cases) {
            SCOPED_TRACE(c.id.toStdString() + " " + code);
            auto select = [](app::ChatService* s, QString id) -> QCoro::Task<> {
                try {
                    auto task = s->selectThread(std::move(id));
                    co_await std::move(task);
                } catch (const std::exception&) {
                    // A guest room's host does not answer here; the room opens anyway.
                }
            };
            ASSERT_TRUE(vq::test::qtRun(select(&service, c.id)));
            const QString want = QString::fromUtf8(lang == AppLang::en ? c.en : c.ko);
            EXPECT_TRUE(vq::waitFor([&] { return pane->modeText() == want; }))
                << pane->modeText().toStdString();
            if (c.id == named)
                shot(window.get(), QStringLiteral("pane-guest-room-") + QString::fromLatin1(code));
        }
        window.reset();
        backend.reset();
        EXPECT_TRUE(service.shutDown(std::chrono::seconds(20)));
    }
    setCurrentLang(AppLang::en);
}

}  // namespace
}  // namespace vq::chat
