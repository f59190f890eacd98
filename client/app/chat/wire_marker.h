#pragma once
// The text a member device posts for a message carries the quotes it answers and
// whether an AI should answer: as the plain text when there are no quotes and an AI is
// wanted, otherwise behind a six-character marker (U+2063 "xiq1" U+2063) as one JSON
// object {"t", "ai" (false only), "q" (quotes)}. The host stores the decoded parts; the
// marked form never reaches a stored thread.
#include <QList>
#include <QString>

#include "chat/chat_records.h"

namespace vq::app {

struct DecodedWire {
    QString text;
    QList<ChatQuote> quotes;
    bool wantsAi = true;
};

QString wireMarker();
QString encodeWire(const QString& text, const QList<ChatQuote>& quotes, bool wantsAi);
// A text that does not start with the marker, or whose object does not read, is taken
// whole (marker included), without quotes, with an AI wanted.
DecodedWire decodeWire(const QString& wire);

}  // namespace vq::app
