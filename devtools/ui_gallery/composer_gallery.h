#pragma once
// Gallery pages of the chat composer: quotes, file chips and the "@" picker, the drop
// overlay, the attach sheet, the guest-room bars, the find bar, the recording bar, the
// model sheet (idle and while answering) and the upload approval dialog, in English
// and Korean.

#include <QString>

namespace gallery {

// Writes DIR/composer-*-<lang>-<palette>.png; false when a page could not be written.
bool renderComposerPages(const QString& out, const QString& palette);

}  // namespace gallery
