#pragma once
// Gallery pages around the chat pane: the banners, link and attachment cards, transfer
// cards, the "Where the AI runs" dialog with its help, the room panel (host, guest, live
// pills) and its participant and invite sheets, in English and Korean.

#include <QString>

namespace gallery {

// Writes DIR/around-*-<lang>-<palette>.png; false when a page could not be written.
bool renderAroundPages(const QString& out, const QString& palette);

}  // namespace gallery
