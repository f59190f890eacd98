// The rule functions on a device whose rooms another device hosts: an answer to an
// approval goes to the host's "/approve", the rule log reads the host's "/audit?n=300",
// and the enforcement mode can only be changed on the host. The host is a stand-in on
// 127.0.0.1:9820 of this test's private namespace.
#include <gtest/gtest.h>

#include <QDir>

#include "ai/turn/tests/unit/turn_test_support.h"
#include "i18n/tr.h"
#include "qhttp/server.h"

namespace {

using namespace vq::app;
using namespace vq::app::turntest;
using aitest::Json;

struct RulesHost {
    RulesHost() {
        server.setHandler([this](qhttp::Exchange* e) {
            e->acceptBody();
            auto onBody = [this, e] {
                if (!e->bodyComplete()) return;
                seen.push_back(QString::fromUtf8(e->method() + " " + e->target()) + " " +
                               QString::fromUtf8(e->readBody()));
                if (e->path() == "/audit")
                    e->respond(
                        200,
                        R"({"events":[{"k":"ask","at":7,"detected":"d"},{"k":"answer","at":8,"outcome":"approved"}]})",
                        "application/json");
                else
                    e->respond(200, R"({"ok":true})", "application/json");
            };
            QObject::connect(e, &qhttp::Exchange::bodyEnded, e, onBody);
            onBody();
        });
        listening = server.listen(QHostAddress::LocalHost, 9820);
    }
    qhttp::Server server;
    bool listening = false;
    QStringList seen;
};

TEST(MirrorRules, AnswersAndTheLogGoThroughTheHost) {
    RulesHost host;
    ASSERT_TRUE(host.listening);
    QTemporaryDir store;
    ASSERT_TRUE(QDir().mkpath(store.path() + "/chat/42"));
    {
        QFile f(store.path() + "/chat/42/chat_config.json");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(R"({"remoteHost":"127.0.0.1","aiEngine":"claude"})");
    }
    ManualAppTime time;
    vq::test::FakeChatCore core;
    FakeFacts facts;
    ChatService svc(time, ChatService::Options{store.path()});
    AiTurns ai(time, svc.aiRooms(), &facts);
    svc.wire(&core, nullptr, nullptr, &ai);
    ASSERT_TRUE(qtRun(svc.bindAccount(42)));
    ASSERT_TRUE(svc.isClient());

    ASSERT_TRUE(qtRun(ai.rules().resolveApproval("17_0", true)));
    ASSERT_TRUE(qtRun(ai.rules().resolveApproval("17_1", false)));
    const auto events = qtRun(ai.rules().ruleAuditRecent());
    ASSERT_TRUE(events);
    ASSERT_EQ(events->size(), 2);
    EXPECT_EQ(events->at(1).outcome, "approved");
    // The mirror reads the host's threads on its own; only the rule calls count here.
    QStringList ruleCalls;
    for (const QString& call : host.seen)
        if (!call.startsWith("GET /threads")) ruleCalls << call;
    EXPECT_EQ(ruleCalls,
              (QStringList{R"(POST /approve {"id":"17_0","ok":true})",
                           R"(POST /approve {"id":"17_1","ok":false})", "GET /audit?n=300 "}));

    // The mode is the host's to change, in the user's language.
    for (auto [lang, text] :
         {std::pair{vq::AppLang::ko, "강제 모드는 호스트에서만 바꿀 수 있습니다"},
          std::pair{vq::AppLang::ja, "Enforcement mode can only be changed on the host"}}) {
        vq::setCurrentLang(lang);
        QString error;
        auto set = [&]() -> QCoro::Task<> {
            try {
                co_await ai.rules().setRuleEnforceMode(RuleEnforceMode::passAll);
            } catch (const std::exception& e) {
                error = QString::fromUtf8(e.what());
            }
        };
        ASSERT_TRUE(qtRun(set()));
        EXPECT_EQ(error, QString::fromUtf8(text));
    }
    vq::setCurrentLang(vq::AppLang::en);
    EXPECT_FALSE(QFile::exists(store.path() + "/chat/42/rule_enforce.json"));

    // A host that cannot be reached: the answer is logged, not thrown.
    host.server.close();
    ASSERT_TRUE(qtRun(ai.rules().resolveApproval("17_2", true)));
    EXPECT_TRUE(core.logged(QString::fromUtf8("rule gate: 원격 승인 전달 실패 — ")));
}

}  // namespace
