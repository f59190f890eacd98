#pragma once
// Shared by the turn tests: text helpers, and a chat store on a temporary directory
// whose AI is a real AiTurns running the stand-in engine under a temporary HOME.
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <memory>

#include "ai/tests/unit/ai_test_support.h"
#include "ai/turn/ai_turns.h"
#include "chat/chat_service.h"
#include "chat/tests/chat_test_fakes.h"
#include "qt_testutil.h"
#include "util/app_time.h"

namespace vq::app::turntest {

inline QString u8(const char* s) {
    return QString::fromUtf8(s);
}

inline QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

class FakeFacts final : public TurnDeviceFacts {
  public:
    QString ipv4 = QStringLiteral("100.64.0.5");
    QList<TurnShare> list;
    QString overlayIpv4() const override { return ipv4; }
    QList<TurnShare> shares() const override { return list; }
};

}  // namespace vq::app::turntest
