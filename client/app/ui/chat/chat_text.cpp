#include "ui/chat/chat_text.h"

#include <QRegularExpression>
#include <QSet>
#include <QStringDecoder>

#include <algorithm>

namespace vq::chat {

namespace {

// Compiled once: the inline tokens (code, bold, link).
const QRegularExpression& tokenPattern() {
    static const QRegularExpression re(
        QStringLiteral("`([^`\\n]+)`|\\*\\*([^*\\n]+?)\\*\\*|(?:https?://|www\\.)[^\\s<>\"']+"),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption);
    return re;
}

// White space as the patterns' "\\s" takes it with Unicode properties: tab to carriage
// return, NEL, and the spaces and separators of Unicode (all in the first plane).
bool isPatternSpace(char16_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           c == 0x180E || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

bool isRemovedControl(char16_t c) {
    return c <= 0x08 || c == 0x0B || c == 0x0C || (c >= 0x0E && c <= 0x1F) || c == 0x7F;
}

// Characters that make an address read otherwise than it is: controls (line breaks
// included) and the bidirectional embeddings, overrides, isolates and marks.
bool misleads(char32_t c) {
    if (QChar::category(c) == QChar::Other_Control) return true;
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

int priority(Mark m) {
    switch (m) {
        case Mark::find:
            return 4;
        case Mark::highlight:
            return 3;
        case Mark::mentionMe:
            return 2;
        case Mark::mention:
            return 1;
        case Mark::none:
            break;
    }
    return 0;
}

void paint(QList<Mark>& marks, int start, int end, Mark mark) {
    start = std::max(0, start);
    end = std::min(static_cast<int>(marks.size()), end);
    for (int i = start; i < end; ++i)
        if (priority(mark) > priority(marks[i])) marks[i] = mark;
}

// Non-overlapping occurrences of `needle` in `hay`, left to right.
template <typename Fn>
void eachOccurrence(const QString& hay, const QString& needle, Fn fn) {
    if (needle.isEmpty()) return;
    qsizetype from = 0;
    while (true) {
        const qsizetype at = hay.indexOf(needle, from);
        if (at < 0) return;
        fn(static_cast<int>(at), static_cast<int>(at + needle.size()));
        from = at + needle.size();
    }
}

// Plain text [start, end) of the chunk as runs split where the mark changes.
void appendPlain(QList<StyledRun>& out, const QString& chunk, const QList<Mark>& marks, int start,
                 int end) {
    int i = start;
    while (i < end) {
        const Mark m = marks[i];
        int j = i + 1;
        while (j < end && marks[j] == m) ++j;
        StyledRun run;
        run.kind = StyledRun::Kind::plain;
        run.start = i;
        run.end = j;
        run.text = chunk.mid(i, j - i);
        run.mark = m;
        out.append(run);
        i = j;
    }
}

bool startsWithWww(const QString& s) {
    return s.startsWith(QLatin1String("www."), Qt::CaseInsensitive);
}

}  // namespace

QString cleanText(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (QChar c : text)
        if (!isRemovedControl(c.unicode())) out.append(c);
    return out;
}

// A fence: at a line start "```", spaces or tabs, the language (a run of anything but
// white space), spaces or tabs, an optional CR and LF; then the code, up to the first
// closing line after it: at a line start "```", spaces or tabs, then LF or the end. The
// line break before the closing line (LF or CR LF) is not part of the code. Lines end
// at LF only. Scanned by hand and in one pass: a lazy pattern tries every opening up to
// the end of the text when nothing closes it, which on a long text of openings takes
// seconds.
namespace {

struct FenceScan {
    const QString& text;
    qsizetype n = text.size();

    // The position after "```" and spaces or tabs at line start `s`, or -1.
    qsizetype afterTicks(qsizetype s) const {
        if (s + 3 > n || text[s] != u'`' || text[s + 1] != u'`' || text[s + 2] != u'`') return -1;
        qsizetype j = s + 3;
        while (j < n && (text[j] == u' ' || text[j] == u'\t')) ++j;
        return j;
    }
    // An opening line at `s`: where its code starts and its language.
    bool opening(qsizetype s, qsizetype* code, QString* lang) const {
        qsizetype j = afterTicks(s);
        if (j < 0) return false;
        const qsizetype langStart = j;
        while (j < n && !isPatternSpace(text[j].unicode())) ++j;
        const qsizetype langEnd = j;
        while (j < n && (text[j] == u' ' || text[j] == u'\t')) ++j;
        if (j < n && text[j] == u'\r') ++j;
        if (j >= n || text[j] != u'\n') return false;
        *code = j + 1;
        *lang = text.mid(langStart, langEnd - langStart);
        return true;
    }
    // A closing line at `s`: the position after its ticks and spaces, or -1.
    qsizetype closing(qsizetype s) const {
        const qsizetype j = afterTicks(s);
        return j >= 0 && (j == n || text[j] == u'\n') ? j : -1;
    }
    qsizetype nextLine(qsizetype s) const {
        const qsizetype lf = text.indexOf(u'\n', s);
        return lf < 0 ? n + 1 : lf + 1;
    }
};

}  // namespace

QList<TextPart> splitFences(const QString& text, qsizetype maxParts) {
    QList<TextPart> parts;
    const FenceScan scan{text};
    // A text that is not valid UTF-16 (a lone surrogate) stays whole, as the pattern,
    // which refuses to match in it, left it.
    const qsizetype n = QStringView(text).isValidUtf16() ? scan.n : 0;
    qsizetype pos = 0;
    for (qsizetype s = 0; s < n; s = scan.nextLine(s)) {
        qsizetype code = 0;
        QString lang;
        if (!scan.opening(s, &code, &lang)) continue;
        // Each search starts after the last fence: the text is walked once.
        qsizetype closeLine = -1;
        qsizetype closeEnd = -1;
        for (qsizetype l = code; l < n && closeLine < 0; l = scan.nextLine(l)) {
            closeEnd = scan.closing(l);
            if (closeEnd >= 0) closeLine = l;
        }
        // Nothing closes this opening: nothing closes any later one either.
        if (closeLine < 0) break;
        qsizetype codeEnd = closeLine;
        if (closeLine - 2 >= code && text[closeLine - 2] == u'\r' && text[closeLine - 1] == u'\n')
            codeEnd = closeLine - 2;
        else if (closeLine - 1 >= code && text[closeLine - 1] == u'\n')
            codeEnd = closeLine - 1;
        const QString before = text.mid(pos, s - pos).trimmed();
        // This block and the text before it would leave no part for what follows them
        // (asked once: the walk ends here unless nothing follows).
        const qsizetype taken = parts.size() + (before.isEmpty() ? 1 : 2);
        if (maxParts > 0 && taken >= maxParts &&
            !(taken == maxParts && QStringView(text).sliced(closeEnd).trimmed().isEmpty()))
            break;
        if (!before.isEmpty()) parts.append({false, before, {}});
        parts.append({true, text.mid(code, codeEnd - code), lang});
        pos = closeEnd;
        // The next fence starts on a line after the closing one.
        s = closeEnd;
    }
    if (parts.isEmpty()) {
        if (!text.isEmpty()) parts.append({false, text, {}});
        return parts;
    }
    const QString rest = text.mid(pos).trimmed();
    if (!rest.isEmpty()) parts.append({false, rest, {}});
    return parts;
}

QString trimTrailing(const QString& url) {
    static const QString punct = QStringLiteral(".,;:!?\"'");
    QString s = url;
    while (!s.isEmpty() && punct.contains(s.back())) s.chop(1);
    if (s.endsWith(u')') && !s.contains(u'(')) s.chop(1);
    if (s.endsWith(u']') && !s.contains(u'[')) s.chop(1);
    return s;
}

QString prettyUrl(const QString& url) {
    if (!url.contains(u'%')) return url;
    const QByteArray utf8 = url.toUtf8();
    QByteArray bytes;
    bytes.reserve(utf8.size());
    for (qsizetype i = 0; i < utf8.size(); ++i) {
        const char c = utf8[i];
        if (c != '%') {
            bytes.append(c);
            continue;
        }
        if (i + 2 >= utf8.size()) return url;
        const int hi = hexValue(utf8[i + 1]), lo = hexValue(utf8[i + 2]);
        if (hi < 0 || lo < 0) return url;
        bytes.append(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString decoded = decoder(bytes);
    if (decoder.hasError()) return url;
    for (char32_t c : decoded.toUcs4())
        if (misleads(c)) return url;
    return decoded;
}

QString linkTarget(const QString& url) {
    return startsWithWww(url) ? QStringLiteral("https://") + url : url;
}

QStringList extractUrls(const QString& text) {
    QStringList urls;
    QSet<QString> seen;
    for (const StyledRun& run : styleRuns(text)) {
        if (run.kind != StyledRun::Kind::link) continue;
        const QString url = linkTarget(run.url);
        if (seen.contains(url)) continue;
        seen.insert(url);
        urls.append(url);
    }
    return urls;
}

QList<Mark> markMap(const QString& chunk, const QStringList& findTerms,
                    const QStringList& highlights, const QList<MentionRange>& mentions) {
    QList<Mark> marks(chunk.size(), Mark::none);
    for (const MentionRange& r : mentions)
        paint(marks, r.start, r.end, r.kind == 1 ? Mark::mentionMe : Mark::mention);
    for (const QString& phrase : highlights) {
        const QString p = phrase.trimmed();
        eachOccurrence(chunk, p, [&](int s, int e) { paint(marks, s, e, Mark::highlight); });
    }
    if (!findTerms.isEmpty()) {
        // Offsets found in the lower-cased text only mean something when lower-casing
        // kept every character in its place.
        const QString lower = chunk.toLower();
        if (lower.size() == chunk.size())
            for (const QString& term : findTerms)
                eachOccurrence(lower, term, [&](int s, int e) { paint(marks, s, e, Mark::find); });
    }
    return marks;
}

QList<StyledRun> styleRuns(const QString& chunk, const QStringList& findTerms,
                           const QStringList& highlights, const QList<MentionRange>& mentions) {
    QList<StyledRun> runs;
    const QList<Mark> marks = markMap(chunk, findTerms, highlights, mentions);
    const int n = static_cast<int>(chunk.size());
    // The pattern would check the chunk's UTF-16 from `pos` to its end on every match,
    // which on a long text of many tokens adds up to seconds: checked once here instead.
    // A chunk that is not valid UTF-16 (a lone surrogate) has no tokens, as the checking
    // match finds none in it.
    const bool tokens = QStringView(chunk).isValidUtf16();
    int pos = 0;
    while (tokens && pos < n) {
        const auto m = tokenPattern().match(chunk, pos, QRegularExpression::NormalMatch,
                                            QRegularExpression::DontCheckSubjectStringMatchOption);
        if (!m.hasMatch()) break;
        const int start = static_cast<int>(m.capturedStart());
        const int end = static_cast<int>(m.capturedEnd());
        appendPlain(runs, chunk, marks, pos, start);
        StyledRun run;
        run.start = start;
        if (m.capturedStart(1) >= 0) {
            run.kind = StyledRun::Kind::code;
            run.end = end;
            run.text = m.captured(1);
        } else if (m.capturedStart(2) >= 0) {
            run.kind = StyledRun::Kind::bold;
            run.end = end;
            run.text = m.captured(2);
        } else {
            const QString url = trimTrailing(m.captured(0));
            if (url.size() < 8) {
                appendPlain(runs, chunk, marks, start, end);
                pos = end;
                continue;
            }
            run.kind = StyledRun::Kind::link;
            run.end = start + static_cast<int>(url.size());
            run.url = url;
            run.text = prettyUrl(url);
        }
        runs.append(run);
        pos = run.end;
    }
    appendPlain(runs, chunk, marks, pos, n);
    return runs;
}

bool isPlain(const QList<StyledRun>& runs) {
    return std::all_of(runs.begin(), runs.end(), [](const StyledRun& r) {
        return r.kind == StyledRun::Kind::plain && r.mark == Mark::none;
    });
}

QString breakableRuns(const QString& text, int run) {
    QString out;
    out.reserve(text.size() + text.size() / std::max(1, run));
    int stretch = 0;
    for (const QChar c : text) {
        if (c.isSpace()) {
            stretch = 0;
        } else if (stretch >= run && !c.isLowSurrogate()) {
            out.append(QChar(0x200B));
            stretch = 0;
        }
        out.append(c);
        if (!c.isSpace() && !c.isLowSurrogate()) ++stretch;
    }
    return out;
}

}  // namespace vq::chat
