#include "ai/turn/turn_judge.h"
#include "ai/turn/text_util.h"

#include <QRegularExpression>

namespace vq::app {

using namespace turn_text;

namespace {

bool containsAny(const QString& t, const QStringList& entries) {
    for (const QString& e : entries)
        if (!e.isEmpty() && t.contains(e)) return true;
    return false;
}

bool endsWithAny(const QString& t, const QStringList& entries) {
    for (const QString& e : entries)
        if (!e.isEmpty() && t.endsWith(e)) return true;
    return false;
}

TurnJudgment ruled(TurnClass c, double confidence, const char* reason) {
    TurnJudgment j;
    j.choice = c;
    j.confidence = confidence;
    j.reason = QString::fromLatin1(reason);
    return j;
}

}  // namespace

TurnJudgment TurnJudgment::owner() {
    TurnJudgment j;
    j.choice = TurnClass::task;
    j.confidence = 1.0;
    j.judge = QStringLiteral("owner");
    j.reason = QStringLiteral("owner_reclass");
    return j;
}

QString turnClassLabel(TurnClass c) {
    switch (c) {
        case TurnClass::simpleQuestion:
            return u8("간단질문");
        case TurnClass::task:
            return u8("작업지시");
        case TurnClass::deliverable:
            return u8("산출물");
        case TurnClass::change:
            return u8("변경요청");
    }
    return {};
}

QString TurnJudgment::display() const {
    if (judge == u"owner") return u8("사용자 ") + turnClassLabel(choice);
    const QString who = judge == u"model" ? QStringLiteral("M") : QStringLiteral("R");
    return who + u' ' + turnClassLabel(choice) + u' ' + QString::number(confidence, 'f', 2);
}

nlohmann::ordered_json TurnJudgment::toJson() const {
    nlohmann::ordered_json j;
    static const char* names[] = {"simple", "task", "deliverable", "change"};
    j["choice"] = names[static_cast<int>(choice)];
    j["confidence"] = confidence;
    j["judge"] = judge.toStdString();
    j["reason"] = reason.toStdString();
    return j;
}

TurnJudge TurnJudge::parse(const QString& text) {
    static const QRegularExpression sectionRe(QStringLiteral("^\\[([a-z_]+)\\]$"));
    static const QRegularExpression settingRe(QStringLiteral("^([a-z_]+):\\s*(.+)$"),
                                              QRegularExpression::UseUnicodePropertiesOption);
    TurnJudge out;
    QStringList* section = nullptr;
    bool inSection = false;
    QStringList ignored;  // entries of sections nobody reads
    for (const QString& raw : text.split(u'\n')) {
        const QString line = raw.trimmed();
        if (line.isEmpty() || line.startsWith(u'#')) continue;
        if (const auto m = sectionRe.match(line); m.hasMatch()) {
            inSection = true;
            const QString name = m.captured(1);
            if (name == u"change")
                section = &out.change;
            else if (name == u"deliverable")
                section = &out.deliverable;
            else if (name == u"task")
                section = &out.task;
            else if (name == u"question_end")
                section = &out.questionEnd;
            else if (name == u"question_word")
                section = &out.questionWord;
            else
                section = &ignored;
            continue;
        }
        if (inSection) {
            section->append(line);
            continue;
        }
        const auto m = settingRe.match(line);
        if (!m.hasMatch()) continue;
        const QString key = m.captured(1), value = m.captured(2).trimmed();
        bool ok = false;
        if (key == u"threshold") {
            const double v = value.toDouble(&ok);
            if (ok) out.threshold = v;
        } else if (key == u"max_chars") {
            const int v = value.toInt(&ok);
            if (ok) out.maxChars = v;
        }
    }
    return out;
}

TurnJudgment TurnJudge::judge(const QString& text, bool hasAttachments) const {
    static const QRegularExpression mentions(QStringLiteral("^(@\\S+\\s*)+"),
                                             QRegularExpression::UseUnicodePropertiesOption);
    static const QRegularExpression trailing(u8("[\\s.?？!~…ㅠㅜ]+$"),
                                             QRegularExpression::UseUnicodePropertiesOption);
    static const QRegularExpression blanks(QStringLiteral("\\s"),
                                           QRegularExpression::UseUnicodePropertiesOption);
    QString t = text.trimmed();
    t.remove(mentions);
    t = t.trimmed();
    if (hasAttachments) return ruled(TurnClass::task, 0.9, "attachment");
    if (t.isEmpty()) return ruled(TurnClass::task, 0.5, "empty");
    if (containsAny(t, change)) return ruled(TurnClass::change, 0.85, "kw_change");
    if (containsAny(t, deliverable)) return ruled(TurnClass::deliverable, 0.8, "kw_deliverable");
    if (containsAny(t, task)) return ruled(TurnClass::task, 0.75, "kw_task");
    QString stripped = t;
    stripped.remove(trailing);
    const bool endsQ = endsWithAny(stripped, questionEnd);
    const bool hasQ = containsAny(t, questionWord);
    if (!endsQ && !hasQ) return ruled(TurnClass::task, 0.55, "unmatched");
    QString dense = t;
    dense.remove(blanks);
    if (dense.size() > maxChars) return ruled(TurnClass::task, 0.6, "long_question");
    TurnJudgment j = ruled(TurnClass::simpleQuestion, endsQ && hasQ ? 0.9 : 0.8, "short_question");
    j.simple = j.confidence >= threshold;
    return j;
}

bool isReclassReply(const QString& text) {
    qsizetype i = 0;
    while (i < text.size() && text.at(i).isSpace()) ++i;
    return QStringView(text).mid(i).startsWith(QStringLiteral("@@reclass:"));
}

}  // namespace vq::app
