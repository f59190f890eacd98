#include "ai/rules/rule_audit.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/app_time.h"
#include "util/u8.h"

namespace vq::app {

using Json = nlohmann::ordered_json;

namespace {

const char* kindName(RuleAuditKind k) {
    switch (k) {
        case RuleAuditKind::ask:
            return "ask";
        case RuleAuditKind::answer:
            return "answer";
        case RuleAuditKind::deny:
            return "deny";
        case RuleAuditKind::enforce:
            return "enforce";
        case RuleAuditKind::enforceOff:
            break;
    }
    return "enforce-off";
}

QString textAt(const Json& j, const char* key) {
    const auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return {};
    return QString::fromStdString(it->get<std::string>());
}

}  // namespace

Json RuleAuditEvent::toJson() const {
    Json j;
    j["k"] = kindName(kind);
    j["at"] = at;
    const std::pair<const char*, const QString*> texts[] = {
        {"tool", &tool},         {"subject", &subject}, {"rule", &rule}, {"title", &title},
        {"detected", &detected}, {"outcome", &outcome}, {"note", &note}};
    for (const auto& [key, value] : texts)
        if (!value->isEmpty()) j[key] = value->toStdString();
    return j;
}

RuleAuditEvent RuleAuditEvent::fromJson(const Json& j) {
    RuleAuditEvent e;
    if (!j.is_object()) return e;
    const QString k = textAt(j, "k");
    e.kind = k == "ask"       ? RuleAuditKind::ask
             : k == "answer"  ? RuleAuditKind::answer
             : k == "deny"    ? RuleAuditKind::deny
             : k == "enforce" ? RuleAuditKind::enforce
                              : RuleAuditKind::enforceOff;
    const auto at = j.find("at");
    if (at != j.end() && at->is_number_integer())
        e.at = at->get<qint64>();
    else if (at != j.end() && at->is_number_float())
        e.at = static_cast<qint64>(at->get<double>());
    e.tool = textAt(j, "tool");
    e.subject = textAt(j, "subject");
    e.rule = textAt(j, "rule");
    e.title = textAt(j, "title");
    e.detected = textAt(j, "detected");
    e.outcome = textAt(j, "outcome");
    e.note = textAt(j, "note");
    return e;
}

QString RuleAuditEvent::headline() const {
    switch (kind) {
        case RuleAuditKind::ask:
            return u8("승인 요청 — ") + title + " (" + detected + ")";
        case RuleAuditKind::answer:
            if (outcome == "approved") return u8("사용자 승인 — ") + detected;
            if (outcome == "denied") return u8("사용자 거부 — ") + detected;
            return u8("시간 초과로 거부 — ") + detected;
        case RuleAuditKind::deny:
            return u8("코드가 막음 — ") + title + " (" + detected + ")";
        case RuleAuditKind::enforce:
            return u8("강제 켜짐 — ") + note;
        case RuleAuditKind::enforceOff:
            break;
    }
    return u8("강제 없음(부탁만) — ") + note;
}

RuleAudit::RuleAudit(QString path) : path_(std::move(path)) {}

QString RuleAudit::add(const RuleAuditEvent& event) {
    const QFileInfo info(path_);
    if (!QDir().mkpath(info.absolutePath()))
        return u8("폴더를 만들 수 없음: ") + info.absolutePath();
    if (info.exists() && info.size() > kRotateAbove) {
        const QString rotated = path_ + ".1";
        QFile::remove(rotated);
        if (!QFile::rename(path_, rotated)) return u8("회전 실패: ") + path_;
    }
    const QByteArray line = QByteArray::fromStdString(event.toJson().dump()) + "\n";
    const QByteArray name = QFile::encodeName(path_);
    const int fd =
        ::open(name.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return QString::fromLocal8Bit(std::strerror(errno)) + ": " + path_;
    qsizetype done = 0;
    QString error;
    while (done < line.size()) {
        const ssize_t n =
            ::write(fd, line.constData() + done, static_cast<size_t>(line.size() - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = QString::fromLocal8Bit(std::strerror(errno)) + ": " + path_;
            break;
        }
        done += n;
    }
    ::close(fd);
    return error;
}

QList<RuleAuditEvent> RuleAudit::recent(int n) const {
    QList<RuleAuditEvent> newestFirst;
    if (n <= 0) return newestFirst;
    for (const QString& file : {path_, path_ + ".1"}) {
        if (newestFirst.size() >= n) break;
        QFile f(file);
        if (!f.open(QIODevice::ReadOnly)) continue;
        const QList<QByteArray> lines = f.readAll().split('\n');
        for (qsizetype i = lines.size() - 1; i >= 0 && newestFirst.size() < n; --i) {
            const QByteArray line = lines.at(i).trimmed();
            if (line.isEmpty()) continue;
            const Json j = Json::parse(line.toStdString(), nullptr, false);
            if (j.is_discarded() || !j.is_object()) continue;
            newestFirst.append(RuleAuditEvent::fromJson(j));
        }
    }
    std::reverse(newestFirst.begin(), newestFirst.end());
    return newestFirst;
}

RuleAuditWriter::RuleAuditWriter(AppTime& time, std::function<QString()> dir,
                                 std::function<void(const QString&)> log)
    : time_(time), dir_(std::move(dir)), log_(std::move(log)) {}

RuleAudit& RuleAuditWriter::audit() {
    if (!audit_) audit_ = std::make_unique<RuleAudit>(dir_() + "/" + kFileName);
    return *audit_;
}

void RuleAuditWriter::add(const RuleAuditEvent& event) {
    const QString error = audit().add(event);
    if (!error.isEmpty() && log_) log_(u8("rule gate: 감사 기록 실패 — ") + error);
}

void RuleAuditWriter::enforceState(bool enforced, const QString& note) {
    const QString key = QString(enforced ? "true" : "false") + "|" + note;
    if (lastState_ == key) return;
    lastState_ = key;
    RuleAuditEvent e;
    e.kind = enforced ? RuleAuditKind::enforce : RuleAuditKind::enforceOff;
    e.at = time_.nowSecs();
    e.note = note;
    add(e);
}

}  // namespace vq::app
