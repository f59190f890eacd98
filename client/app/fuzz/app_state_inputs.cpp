// What the application state reads from others, on arbitrary bytes: the daemon's
// candidate texts, the relative paths and hex contents of an older installation's
// files, and "folder_acl.json". Each gives a value or nothing; a path that comes back
// always lies inside the directory.
#include <QByteArray>
#include <QDir>
#include <QString>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/registration.h"
#include "share/folder_acl_store.h"

namespace reg = vq::app::registration;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A folder of the run's own, gone when it ends.
    static QTemporaryDir tmp(QDir::tempPath() + QStringLiteral("/fuzz_app_state_inputs-XXXXXX"));
    static const QString dir = [] {
        QDir().mkpath(tmp.path() + QStringLiteral("/sub"));
        return QDir(tmp.path()).canonicalPath();
    }();
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    const QString text = QString::fromUtf8(bytes);

    if (auto r = reg::candidateRecord(text)) {
        if ((*r)["port"].get<int>() < 1 || (*r)["port"].get<int>() > 65535) std::abort();
    }
    (void)reg::candidateRecords(text.split(u','));
    if (auto p = reg::pathInside(dir, text)) {
        if (!p->startsWith(dir + u'/')) std::abort();
    }
    (void)reg::decodeHexPairs(text);
    const auto parsed = vq::app::FolderAclStore::parse(bytes);
    (void)parsed;
    return 0;
}
