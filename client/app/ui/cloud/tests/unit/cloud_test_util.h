#pragma once
// Helpers the cloud screens' tests share.

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "i18n/tr.h"
#include "ui/cloud/cloud_rules.h"

#include <ostream>

// Readable QStrings in failure messages.
inline void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}
inline void PrintTo(const QStringList& l, std::ostream* os) {
    *os << '[' << l.join(QStringLiteral(", ")).toStdString() << ']';
}

namespace vq::app::cloud::test {

// The interface language for one scope.
struct LangScope {
    explicit LangScope(vq::AppLang lang) : saved(vq::currentLang()) { vq::setCurrentLang(lang); }
    ~LangScope() { vq::setCurrentLang(saved); }
    vq::AppLang saved;
};

inline void writeFile(const QString& path, qint64 size, const QDateTime& mtime = {}) {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
    f.write(QByteArray(size, 'x'));
    f.close();
    if (mtime.isValid()) {
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_TRUE(f.setFileTime(mtime, QFileDevice::FileModificationTime));
    }
}

inline ShareFolder shareAt(const QString& path, const QString& origin = QStringLiteral("user"),
                           bool received = false) {
    ShareFolder s;
    s.path = path;
    s.origin = origin;
    s.received = received;
    return s;
}

}  // namespace vq::app::cloud::test
