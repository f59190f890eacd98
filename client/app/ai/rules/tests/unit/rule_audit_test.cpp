// The audit log: line format, rotation at the threshold, reading back across the rotated
// file, headlines, and the store's writer (lazy, failures logged, states deduplicated).
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "ai/rules/rule_audit.h"
#include "rules_test_support.h"
#include "util/app_time.h"

namespace vq::app {
namespace {

using Json = nlohmann::ordered_json;
using rulestest::u8;

RuleAuditEvent ev(RuleAuditKind kind, qint64 at, const char* detected = "") {
    RuleAuditEvent e;
    e.kind = kind;
    e.at = at;
    e.detected = u8(detected);
    return e;
}

TEST(RuleAudit, LineFormatAndHeadlines) {
    RuleAuditEvent ask = ev(RuleAuditKind::ask, 5, "파일 삭제(rm)");
    ask.title = u8("삭제 확인");
    EXPECT_EQ(
        ask.toJson().dump(),
        u8(R"j({"k":"ask","at":5,"title":"삭제 확인","detected":"파일 삭제(rm)"})j").toStdString());
    EXPECT_EQ(ev(RuleAuditKind::enforceOff, 1).toJson().dump(), R"({"k":"enforce-off","at":1})");
    EXPECT_EQ(RuleAuditEvent::fromJson(ask.toJson()), ask);
    EXPECT_EQ(RuleAuditEvent::fromJson(Json::parse(R"({"k":"weird","tool":3})")),
              ev(RuleAuditKind::enforceOff, 0));
    struct Case {
        RuleAuditKind kind;
        const char* outcome;
        const char* want;
    };
    const Case cases[] = {
        {RuleAuditKind::ask, "", "승인 요청 — T (D)"},
        {RuleAuditKind::answer, "approved", "사용자 승인 — D"},
        {RuleAuditKind::answer, "denied", "사용자 거부 — D"},
        {RuleAuditKind::answer, "", "시간 초과로 거부 — D"},
        {RuleAuditKind::deny, "", "코드가 막음 — T (D)"},
        {RuleAuditKind::enforce, "", "강제 켜짐 — N"},
        {RuleAuditKind::enforceOff, "", "강제 없음(부탁만) — N"},
    };
    for (const auto& c : cases) {
        RuleAuditEvent e = ev(c.kind, 0, "D");
        e.title = "T";
        e.note = "N";
        e.outcome = c.outcome;
        EXPECT_EQ(e.headline(), u8(c.want));
    }
}

TEST(RuleAudit, RotatesOnlyAboveThreshold) {
    QTemporaryDir dir;
    const QString path = dir.path() + "/sub/rule_audit.jsonl";
    RuleAudit audit(path);
    ASSERT_EQ(audit.add(ev(RuleAuditKind::ask, 1)), QString());  // makes the folder
    for (qint64 size : {RuleAudit::kRotateAbove, RuleAudit::kRotateAbove + 1}) {
        QFile::remove(path + ".1");
        ASSERT_TRUE(QFile::resize(path, size));
        ASSERT_EQ(audit.add(ev(RuleAuditKind::deny, 2)), QString());
        const bool rotated = size > RuleAudit::kRotateAbove;
        EXPECT_EQ(QFile::exists(path + ".1"), rotated) << size;
        EXPECT_EQ(QFileInfo(path).size(),
                  rotated ? qint64(ev(RuleAuditKind::deny, 2).toJson().dump().size() + 1)
                          : size + qint64(ev(RuleAuditKind::deny, 2).toJson().dump().size() + 1));
    }
    EXPECT_EQ(QFileInfo(path).permissions() & (QFile::ReadGroup | QFile::ReadOther), 0);
}

TEST(RuleAudit, RecentReadsAcrossTheRotatedFile) {
    QTemporaryDir dir;
    const QString path = dir.path() + "/rule_audit.jsonl";
    auto write = [](const QString& file, int from, int count) {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        for (int i = from; i < from + count; ++i) {
            f.write(QByteArray::fromStdString(ev(RuleAuditKind::ask, i).toJson().dump()) + "\n");
            if (i % 50 == 0) f.write("\nnot json\n[1]\n");
        }
    };
    write(path + ".1", 0, 500);
    write(path, 500, 200);
    RuleAudit audit(path);
    const auto events = audit.recent(300);
    ASSERT_EQ(events.size(), 300);
    EXPECT_EQ(events.first().at, 400);
    EXPECT_EQ(events.last().at, 699);
    for (int i = 1; i < events.size(); ++i) ASSERT_EQ(events[i].at, events[i - 1].at + 1);
    EXPECT_EQ(audit.recent(5).first().at, 695);
    EXPECT_TRUE(RuleAudit(dir.path() + "/none").recent(10).isEmpty());
}

TEST(RuleAuditWriter, LazyDedupedAndFailuresOnlyLogged) {
    QTemporaryDir dir;
    ManualAppTime time(1'700'000'123'456);
    QStringList logs;
    QString where = dir.path() + "/chat";
    RuleAuditWriter w(
        time, [&where] { return where; }, [&logs](const QString& l) { logs << l; });
    EXPECT_FALSE(QFile::exists(where));
    w.enforceState(true, "a");
    w.enforceState(true, "a");
    w.enforceState(false, "a");
    w.enforceState(true, "a");
    const auto events = w.audit().recent(10);
    ASSERT_EQ(events.size(), 3);
    EXPECT_EQ(events[0].kind, RuleAuditKind::enforce);
    EXPECT_EQ(events[0].at, 1'700'000'123);
    EXPECT_EQ(events[1].kind, RuleAuditKind::enforceOff);
    EXPECT_TRUE(logs.isEmpty());

    // A folder that cannot exist (its parent is a file) fails every append, root or not.
    QFile blocker(dir.path() + "/file");
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    where = blocker.fileName() + "/chat";
    RuleAuditWriter failing(
        time, [&where] { return where; }, [&logs](const QString& l) { logs << l; });
    failing.add(ev(RuleAuditKind::deny, 1));
    ASSERT_EQ(logs.size(), 1);
    EXPECT_TRUE(logs[0].startsWith(u8("rule gate: 감사 기록 실패 — "))) << logs[0].toStdString();
    failing.add(ev(RuleAuditKind::deny, 2));  // the next one is tried again
    EXPECT_EQ(logs.size(), 2);
}

}  // namespace
}  // namespace vq::app
