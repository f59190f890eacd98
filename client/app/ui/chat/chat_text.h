#pragma once
// How a message's text becomes what a bubble shows, without any widget: the cleaner,
// the split at fenced code blocks, the inline tokens (code, bold, links), the link
// display and the marks (find hits, highlights, mentions) over plain text.
//
//   for (const TextPart& part : splitFences(cleanText(message.text)))
//       part.code ? addCodeBlock(part.lang, part.text)
//                 : addText(styleRuns(part.text, findTerms, message.highlights, mentions));
//
// Outside text is never markup: the runs carry plain text and a style; the widget puts
// them into its document as text with a format, never through an HTML or Markdown reader.

#include <QList>
#include <QString>
#include <QStringList>

namespace vq::chat {

// The text with the control characters U+0000–U+0008, U+000B, U+000C, U+000E–U+001F and
// U+007F removed (tabs and line breaks stay). Every text a bubble shows goes through it.
QString cleanText(const QString& text);

// A piece of a message: text between fences, or a fenced code block.
struct TextPart {
    bool code = false;
    QString text;
    QString lang;  // code blocks only; empty when the fence named none
    bool operator==(const TextPart&) const = default;
};
// Text without fences is one text part of the whole, untrimmed; otherwise the text
// between fences is trimmed and left out when empty. At most `maxParts` parts (from 2):
// where a fence would take the last of them with text still after it, the text from
// there on, fences and all, is the last part, a text part trimmed.
QList<TextPart> splitFences(const QString& text, qsizetype maxParts = -1);

// A trailing run of . , ; : ! ? " ' removed, then one ")" when the URL holds no "(",
// then one "]" when it holds no "[".
QString trimTrailing(const QString& url);
// The percent-decoded URL for display; the URL itself when it holds no "%", when an
// escape is invalid or the bytes are no UTF-8, or when the decoded text holds a control
// or bidirectional formatting character (it would read otherwise than where it goes).
QString prettyUrl(const QString& url);
// The distinct links of a text in order of appearance, trimmed, "https://" before a
// leading "www.".
QStringList extractUrls(const QString& text);
// What opening a link's text opens: "https://" before a leading "www.".
QString linkTarget(const QString& url);

// Marks of plain text, in precedence order (a character takes the first that applies).
enum class Mark { none, find, highlight, mentionMe, mention };

struct MentionRange {
    int start = 0;
    int end = 0;
    int kind = 0;  // 1: a mention of the signed-in user
};

// One run of a chunk: [start, end) in the chunk's UTF-16 units, what it is, and what it
// shows (links show prettyUrl of their URL; everything else its own text).
struct StyledRun {
    enum class Kind { plain, code, bold, link };
    Kind kind = Kind::plain;
    int start = 0;
    int end = 0;
    QString text;  // shown
    QString url;   // links: the trimmed URL
    Mark mark = Mark::none;
    bool operator==(const StyledRun&) const = default;
};

// The mark of every character of `chunk`: find hits (only when lower-casing keeps the
// text's length), then highlights (case-sensitive), then mentions.
QList<Mark> markMap(const QString& chunk, const QStringList& findTerms,
                    const QStringList& highlights, const QList<MentionRange>& mentions);

// The chunk cut into runs: inline code, bold, links and plain runs split where their
// mark changes. The runs are contiguous and cover the whole chunk.
QList<StyledRun> styleRuns(const QString& chunk, const QStringList& findTerms = {},
                           const QStringList& highlights = {},
                           const QList<MentionRange>& mentions = {});
// True when the runs are plain text without any mark (drawn without formats).
bool isPlain(const QList<StyledRun>& runs);

// The text with a zero-width space after every `run` characters of a stretch without a
// blank, for a label that wraps only between words: a long token (another device's line,
// a path) then wraps instead of running past the label's edge. A character is never split.
QString breakableRuns(const QString& text, int run = 24);

}  // namespace vq::chat
