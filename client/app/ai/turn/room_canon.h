#pragma once
// The room document: one Markdown planning document per room folder that the AI reads
// an index of on every turn and that the app appends to from marker lines of the AI's
// answers ("@@basis:", "@@decision:", "@@todo:", "@@open:"). Decisions are never deleted:
// a new one on the same topic must name the one it overturns ("supersedes:#id"), else it
// is filed as an open conflict.
//
// Everything here is a pure function of the document's text (lines split at "\n",
// lengths in UTF-16 units); reading and writing the file is the turn's.
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>

namespace vq::app {

// The names a room document may have, in the order they are looked for; a new one is
// always the first.
const QStringList& canonFileNames();

QString canonTemplate(const QString& date, const QString& title);

inline constexpr const char* kBasisPrefix = "@@basis:";
inline constexpr const char* kDecisionPrefix = "@@decision:";
inline constexpr const char* kTodoPrefix = "@@todo:";
inline constexpr const char* kOpenPrefix = "@@open:";

// The markers of one answer and the answer without them.
struct CanonMarkers {
    QHash<QString, QStringList> values;  // by prefix
    QString rest;
    std::optional<QString> basis;  // the first "@@basis:" value
    bool found = false;            // any marker line at all

    QStringList operator[](const QString& prefix) const { return values.value(prefix); }
};
CanonMarkers splitCanonMarkers(const QString& text);

// (grade "a"/"b"/"c", the section it names), or none when the value names no grade.
std::optional<std::pair<QString, QString>> parseBasis(const QString& value);
// (the overturned decision as "#n" or none, the sentence).
std::pair<std::optional<QString>, QString> parseDecision(const QString& value);

struct CanonDecision {
    int id = 0;
    QString text;  // the line after "#id · "
};
QList<CanonDecision> decisions(const QString& doc);
QList<CanonDecision> liveDecisions(const QString& doc);
// The last ten live decisions as "- #id · text" lines, or "".
QString recentDecisions(const QString& doc);
// A live decision on the same topic (shared keywords), newest first.
std::optional<int> conflictingDecision(const QString& doc, const QString& sentence);
int nextDecisionId(const QString& doc);

struct SectionRange {
    int heading = 0;  // index of the heading line
    int start = 0;    // first body line
    int end = 0;      // one past the last body line
};
std::optional<SectionRange> sectionRange(const QStringList& lines, const QString& name);
QString sectionBody(const QString& doc, const QString& name);
QString appendToSection(const QString& doc, const QString& name, const QString& line);
QString appendHistory(const QString& doc, const QString& date, const QString& text);

struct CanonHead {
    int level = 0;
    QString title;
    int start = 0;  // 1-based line of the heading
    int end = 0;    // 1-based last line of its section
};
QList<CanonHead> canonHeads(const QString& doc);
// The index the prompt carries: headings with their line ranges and tags, at four
// levels, else three, else two, else cut to 6000 characters.
QString canonIndex(const QString& doc, const QString& name);
// "L<start>-<end>" of the first level-2 heading about decisions, or "".
QString canonSectionHint(const QString& doc);

// The decisions, to-dos and open questions of one answer applied to a document.
struct CanonApplied {
    QString doc;
    bool changed = false;   // a history line was added
    QStringList decisions;  // "#n" recorded
    QStringList conflicts;  // "#n" the new decision collides with
    int todos = 0;
    int opens = 0;
};
// speakerTs: who said it and when ("name 1700000000").
CanonApplied applyCanonValues(const QString& doc, const CanonMarkers& markers, const QString& date,
                              const QString& speakerTs, const QString& threadId);

// ---- prompt blocks

// The room document block of a room's prompt (its index, recent decisions and the
// parents' block).
QString canonPromptBlock(const QString& doc, const QString& fileName, const QString& outputDir,
                         const QString& parentBlock);

struct CanonAncestor {
    QString title;
    QString fileName;
    QString doc;
    std::optional<QString> rulesPath;  // the folder's ".vq/ai_rules.md" when it has one
};
// nearestFirst: the ancestors that have a document, the nearest first (at most four).
QString parentCanonBlock(const QList<CanonAncestor>& nearestFirst);

}  // namespace vq::app
