#pragma once
// The rule audit log: every decision of the rule machinery (approval asked, answered,
// call blocked, enforcement on or off) as one JSON line in "rule_audit.jsonl", rotated
// to one ".1" file past 512 KiB, read back newest-last for the rule log and "/audit".
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

namespace vq::app {

enum class RuleAuditKind { ask, answer, deny, enforce, enforceOff };

struct RuleAuditEvent {
    RuleAuditKind kind = RuleAuditKind::ask;
    qint64 at = 0;  // seconds since the epoch
    QString tool;
    QString subject;
    QString rule;
    QString title;
    QString detected;
    QString outcome;  // "approved" or "denied" for answers
    QString note;     // the enforcement events' text

    friend bool operator==(const RuleAuditEvent&, const RuleAuditEvent&) = default;

    nlohmann::ordered_json toJson() const;
    // Lenient: an unknown kind reads as enforceOff, a text of another type as "".
    static RuleAuditEvent fromJson(const nlohmann::ordered_json& j);
    // The one-line Korean summary of the rule log.
    QString headline() const;
};

class RuleAudit {
  public:
    static constexpr qint64 kRotateAbove = 524'288;

    explicit RuleAudit(QString path);
    const QString& path() const { return path_; }

    // Appends one line (rotating first when the log is past the threshold). Appends
    // happen in call order; a failure loses only this event and is returned as its
    // error text ("" on success) for the caller's log.
    QString add(const RuleAuditEvent& event);
    // At most n of the newest events across the log and its rotated file, oldest first.
    QList<RuleAuditEvent> recent(int n) const;

  private:
    QString path_;
};

class AppTime;

// How a chat store writes its audit log: opened lazily in the store's folder, appends
// that never fail their caller (a failure is one log line), and the enforcement state
// recorded only when it changed.
class RuleAuditWriter {
  public:
    static constexpr const char* kFileName = "rule_audit.jsonl";

    RuleAuditWriter(AppTime& time, std::function<QString()> dir,
                    std::function<void(const QString&)> log);

    RuleAudit& audit();
    void add(const RuleAuditEvent& event);
    void enforceState(bool enforced, const QString& note);

  private:
    AppTime& time_;
    std::function<QString()> dir_;
    std::function<void(const QString&)> log_;
    std::unique_ptr<RuleAudit> audit_;
    std::optional<QString> lastState_;
};

}  // namespace vq::app
