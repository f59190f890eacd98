#pragma once
// The home shell's gallery pages: the window at 1280 and 590 wide, the room list's states,
// the new-room and join dialogs, the move quote, the removal notices and the animated
// marks at fixed phases, in English and Korean, from an in-memory account.

#include <QString>

namespace gallery {

// Writes DIR/home-*.png for the active palette, named `palette`; false when one failed.
bool renderHomePages(const QString& dir, const QString& palette);

}  // namespace gallery
