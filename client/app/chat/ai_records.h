#pragma once
// The AI's data that the chat records and the chat room service carry without running
// any AI: the tool action stored on an answer, the model choices of the engines (a
// thread's pinned model is checked against them when it is read), and the busy ledger
// that holds a thread while a turn or job works in it. The engine table and the turn
// machinery build on these; the chat library must not depend on them.
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include "util/json_fields.h"

namespace vq::app {

// One tool action an AI took: the tool's name and a one-line summary of its input.
struct AiAction {
    QString tool;
    QString detail;

    friend bool operator==(const AiAction&, const AiAction&) = default;

    nlohmann::ordered_json toJson() const {
        nlohmann::ordered_json j;
        j["tool"] = tool.toStdString();
        j["detail"] = detail.toStdString();
        return j;
    }
    // A missing key reads as ""; a value that is not a text throws json::FieldError.
    static AiAction fromJson(const nlohmann::ordered_json& j) {
        if (!j.is_object()) throw json::FieldError("action is not an object");
        return AiAction{json::text(j, "tool"), json::text(j, "detail")};
    }
};

// A tool call waiting for the user's approval. Threads carry the open ones to mirrors
// and guests; a missing text reads as "", a missing "at" as 0, a wrong type throws.
struct ApprovalRequest {
    QString id;
    QString tool;
    QString subject;
    QString ruleId;
    QString ruleTitle;
    QString detected;
    qint64 at = 0;  // seconds since the epoch
    QString threadId;

    friend bool operator==(const ApprovalRequest&, const ApprovalRequest&) = default;

    nlohmann::ordered_json toJson() const {
        nlohmann::ordered_json j;
        j["id"] = id.toStdString();
        j["tool"] = tool.toStdString();
        j["subject"] = subject.toStdString();
        j["ruleId"] = ruleId.toStdString();
        j["ruleTitle"] = ruleTitle.toStdString();
        j["detected"] = detected.toStdString();
        j["at"] = at;
        if (!threadId.isEmpty()) j["threadId"] = threadId.toStdString();
        return j;
    }
    static ApprovalRequest fromJson(const nlohmann::ordered_json& j) {
        if (!j.is_object()) throw json::FieldError("approval is not an object");
        return ApprovalRequest{json::text(j, "id"),        json::text(j, "tool"),
                               json::text(j, "subject"),   json::text(j, "ruleId"),
                               json::text(j, "ruleTitle"), json::text(j, "detected"),
                               json::integer(j, "at", 0),  json::text(j, "threadId")};
    }
};

// The engines a device may choose, by the id stored in the chat configuration and the
// label shown for it. The engine table of the AI machinery adds how each one runs.
enum class AiEngineKind { claude, codex, gemini, antigravity, custom };

struct AiEngineName {
    AiEngineKind kind;
    QString id;
    QString label;
};

inline const QList<AiEngineName>& aiEngineNames() {
    static const QList<AiEngineName> list{
        {AiEngineKind::claude, "claude", "Claude Code"},
        {AiEngineKind::codex, "codex", "Codex CLI"},
        {AiEngineKind::gemini, "gemini", "Gemini CLI"},
        {AiEngineKind::antigravity, "antigravity", "Antigravity"},
        {AiEngineKind::custom, "custom", QString::fromUtf8("사용자 정의")}};
    return list;
}
// The engine with that id; claude for an id the list does not hold (and for none).
inline const AiEngineName& aiEngineById(const QString& id) {
    for (const auto& e : aiEngineNames())
        if (e.id == id) return e;
    return aiEngineNames().first();
}

// One selectable model of an engine: the id passed to the engine, the label shown and
// the one or two letters of compact controls.
struct ModelChoice {
    QString id;
    QString label;
    QString glyph;
};

// Each list runs from the lightest to the strongest model.
inline const QList<ModelChoice>& claudeModelChoices() {
    static const QList<ModelChoice> list{{"haiku", "haiku", "H"},
                                         {"sonnet", "sonnet", "S"},
                                         {"opus", "opus", "O"},
                                         {"fable", "fable", "F"}};
    return list;
}
// codex's choices are reasoning-effort levels, not model names.
inline const QList<ModelChoice>& codexModelChoices() {
    static const QList<ModelChoice> list{{"low", "low", "L"},
                                         {"medium", "medium", "M"},
                                         {"high", "high", "H"},
                                         {"xhigh", "xhigh", "X"}};
    return list;
}
inline const QList<ModelChoice>& antigravityModelChoices() {
    static const QList<ModelChoice> list{{"gemini-3.8-flash-low", "flash-low", "fl"},
                                         {"gemini-3.8-flash-medium", "flash-mid", "fm"},
                                         {"gemini-3.8-flash-high", "flash-high", "fh"},
                                         {"gemini-3.1-pro-low", "pro-low", "pl"},
                                         {"gemini-3.1-pro-high", "pro-high", "ph"}};
    return list;
}

// The model choices of an engine kind; empty for the kinds without a list.
inline const QList<ModelChoice>& modelChoicesOf(AiEngineKind kind) {
    static const QList<ModelChoice> none;
    switch (kind) {
        case AiEngineKind::claude:
            return claudeModelChoices();
        case AiEngineKind::codex:
            return codexModelChoices();
        case AiEngineKind::antigravity:
            return antigravityModelChoices();
        default:
            return none;
    }
}

// Every model id of the three lists (claude's, then codex's, then antigravity's).
inline const QStringList& allModelTierKeysInOrder() {
    static const QStringList keys = [] {
        QStringList out;
        for (const auto* list :
             {&claudeModelChoices(), &codexModelChoices(), &antigravityModelChoices()})
            for (const auto& c : *list) out << c.id;
        return out;
    }();
    return keys;
}
inline const QSet<QString>& kAllModelTierKeys() {
    static const QSet<QString> keys(allModelTierKeysInOrder().begin(),
                                    allModelTierKeysInOrder().end());
    return keys;
}

// Thread id → the ticket of whoever holds the thread. A later enter replaces an older
// holder; a holder leaves only with its own ticket, so a stopped turn that ends late
// does not free a thread a newer turn took.
class BusyLedger {
  public:
    qint64 enter(const QString& threadId) {
        ++counter_;
        held_.insert(threadId, counter_);
        return counter_;
    }
    bool leave(const QString& threadId, qint64 ticket) {
        auto it = held_.find(threadId);
        if (it == held_.end() || it.value() != ticket) return false;
        held_.erase(it);
        return true;
    }
    void release(const QString& threadId) { held_.remove(threadId); }
    bool contains(const QString& threadId) const { return held_.contains(threadId); }
    bool isNotEmpty() const { return !held_.isEmpty(); }
    void clear() { held_.clear(); }

  private:
    QHash<QString, qint64> held_;
    qint64 counter_ = 0;
};

}  // namespace vq::app
