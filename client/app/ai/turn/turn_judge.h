#pragma once
// Before a turn runs, the user's message is sorted by fixed keyword rules into one of
// four classes. Only a simple question changes the turn: the prompt asks for a direct
// answer without the checking steps, and the AI may hand the turn back with a
// "@@reclass:" line to have it run again as a task. The keyword lists, threshold and
// length limit come from a small text file shipped with the app.
//
// Rule file, line by line (each trimmed): blank lines and "#" comments are skipped;
// "[name]" opens a section; inside a section every other line is one entry (a plain,
// case-sensitive substring); before the first section "threshold: x" and
// "max_chars: n" are settings (a value that does not read keeps the previous one).
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

namespace vq::app {

enum class TurnClass { simpleQuestion, task, deliverable, change };

struct TurnJudgment {
    TurnClass choice = TurnClass::task;
    double confidence = 0;
    QString judge = QStringLiteral("rule");  // "rule", "owner", or "model"
    QString reason;
    bool simple = false;

    // The correction of a user who says the last request was a task.
    static TurnJudgment owner();
    // The label on the answer: "R 간단질문 0.90", "사용자 작업지시".
    QString display() const;
    // "choice", "confidence", "judge", "reason" in this order.
    nlohmann::ordered_json toJson() const;
};

struct TurnJudge {
    double threshold = 0.6;
    int maxChars = 40;
    QStringList change, deliverable, task, questionEnd, questionWord;

    static TurnJudge parse(const QString& text);
    // hasAttachments: the message has attachments or quotes.
    TurnJudgment judge(const QString& text, bool hasAttachments) const;
};

QString turnClassLabel(TurnClass c);
// Whether an answer hands the turn back as a task.
bool isReclassReply(const QString& text);

}  // namespace vq::app
