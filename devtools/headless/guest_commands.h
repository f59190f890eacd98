#pragma once
// The guest room and public host commands of corvane_headless, read from standard input:
//   guest-rooms        one "guest-room ID host=VID host-down=0|1 not-served=0|1
//                      removed=0|1 failures=N" line per room of another device this
//                      device takes part in, then "guest-rooms N"
//   public-host ROOT   keep other accounts' rooms under ROOT (this device becomes a
//                      public host); "public-host ROOT"
//   host VID           follow device VID's rooms as the user's pick
#include <QString>

#include <functional>

// False when the line is none of these commands.
bool runGuestLine(const QString& line, const std::function<void(const QString&)>& say);
