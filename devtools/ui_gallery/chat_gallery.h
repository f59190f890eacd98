#pragma once
// Gallery pages of the chat pane: every kind of bubble, the pane with the "New message"
// pill, the live chip and an open action log, a new account's first guide thread, the
// rule log (list, empty, error, confirmation), a member's removal and the answers to
// orders sent on another account's room channel, in English and Korean.

#include <QString>

namespace gallery {

// Writes DIR/chat-*-<lang>-<palette>.png; false when a page could not be written.
bool renderChatPages(const QString& out, const QString& palette);

}  // namespace gallery
