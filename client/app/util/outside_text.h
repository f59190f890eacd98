#pragma once
// Text that came from outside (a file name a caller sent, a path, a field of a record)
// made safe to store as a name or to quote in one line of a log: the control characters
// (C0, DEL, C1), the line and paragraph separators and the bidirectional controls, which
// could split a log line, cut a name at a NUL or show it reversed, are replaced.
#include <QString>

namespace vq::app {

bool isControlOrBidi(char32_t c);

// `text` with each such character replaced by `replacement`.
QString withoutControls(const QString& text, QChar replacement);

// A name another account gives (a room's title, a device's name), as it is stored and
// shown: a line break or tab becomes a blank, every other such character is dropped, and
// the ends are trimmed.
QString cleanName(const QString& text);

// The longest a name is kept, in UTF-16 units: a room's folder is named after its title
// within it, and a title another account sets is kept within it too.
inline constexpr qsizetype kNameUnits = 80;

// The first `units` UTF-16 units of a text, without a high surrogate the cut left at
// the end.
QString leftUnits(const QString& text, qsizetype units);

// cleanName, then at most kNameUnits, trimmed again.
QString cappedName(const QString& text);

// What is kept, shown or logged of another device's own words: one line of at most this
// many characters.
inline constexpr qsizetype kPeerLineMax = 300;

// Text another device sent, as it may be kept, shown or logged: line breaks and tabs
// become blanks, other control characters and bidirectional marks go, a run of blanks is
// one, and a text longer than kPeerLineMax characters is cut there, ending in "…".
QString peerLine(const QString& text);

// One line of a log: such characters become U+FFFD.
inline QString oneLogLine(const QString& text) {
    return withoutControls(text, QChar(0xFFFD));
}

}  // namespace vq::app
