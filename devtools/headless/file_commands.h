#pragma once
// The attachment commands of corvane_headless, read from standard input:
//   gate allow|refuse ID|all        decide a pending upload approval
//   send ID TEXT --attach PATH...   send TEXT with files into thread ID
//   cancel TRANSFER                 cancel a running transfer (dismiss a failed one)
//   fetch ID ATTACHMENT             download an attachment of thread ID
//   upload VID ROOM PATH            upload one file to device VID's room ROOM
// and what they print: "gate asked ID vid= name= size= reasons=" for each new approval,
// "transfer ID STATE DONE/TOTAL RATE ETA" whenever a transfer's line changes.
#include <QObject>
#include <QString>

#include <functional>

// False when the line is none of these commands.
bool runFileLine(const QString& line, const std::function<void(const QString&)>& say);
// Starts printing approvals and transfers.
void watchFiles(QObject* context, const std::function<void(const QString&)>& say);
