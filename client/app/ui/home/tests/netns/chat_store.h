#pragma once
// An account's chat store written before the service binds to it: its threads and the
// guest rooms it joined, as the service keeps them under <app dir>/chat/<account>.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QList>
#include <QString>

#include "chat/chat_records.h"

namespace vq::home::test {

inline void writeChatStore(const QString& appDir, qint64 account,
                           const QList<vq::app::ChatThread>& threads,
                           const QList<vq::app::GuestRoomBinding>& guests = {}) {
    const QString dir = appDir + QStringLiteral("/chat/") + QString::number(account);
    const QString store = dir + QStringLiteral("/chat_threads");
    ASSERT_TRUE(QDir().mkpath(store));
    if (!guests.isEmpty()) {
        auto list = vq::app::Json::array();
        for (const auto& g : guests) list.push_back(g.toJson());
        QFile f(dir + QStringLiteral("/guest_rooms.json"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray::fromStdString(list.dump()));
    }
    for (const auto& t : threads) {
        QFile f(store + u'/' + t.id + QStringLiteral(".json"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray::fromStdString(t.toJson().dump()));
    }
}

}  // namespace vq::home::test
