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
