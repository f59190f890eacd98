#pragma once
// The member commands of corvane_headless (arguments and standard input):
//   remove-member ROOM EMAIL   remove a member of room ROOM (a mirror asks its host);
//                              prints "remove-member ok ROOM EMAIL" or "remove-member
//                              refused ROOM EMAIL"
//   add-bot ROOM VID|self      on the host, make device VID a bot of room ROOM; "self" in
//                              a room joined as a guest places this device's own bot
//                              there; prints "add-bot ok ROOM VID"
#include <QString>

#include <functional>

#include <qcoro/qcorotask.h>

QCoro::Task<> removeMemberCommand(QString roomId, QString email,
                                  std::function<void(const QString&)> say);
QCoro::Task<> addBotCommand(QString roomId, QString vid, std::function<void(const QString&)> say);
