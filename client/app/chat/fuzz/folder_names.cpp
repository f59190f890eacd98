// Room titles and e-mails as folder names, on any UTF-8 text: never empty, "." or "..",
// never a "/" or NUL, never longer than their limits; a member folder stays inside its
// root and a temporary room folder name is recognised as one.
#include <cstdint>
#include <cstdlib>

#include "chat/folders/room_paths.h"

namespace {

using namespace vq::app::rooms;

void folderName(const QString& name, qsizetype limit) {
    if (name.isEmpty() || name == u"." || name == u".." || name.contains(u'/') ||
        name.contains(QChar(0)) || name.size() > limit + 1)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 16) return 0;
    const QString text =
        QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    folderName(sanitizeRoomDirName(text, QStringLiteral("en")), 80);
    folderName(sanitizeRoomDirName(text, QStringLiteral("ko")), 80);
    const QString email = MemberFolder::dirNameForEmail(text);
    if (email == u"." || email == u".." || email.contains(u'/') || email.contains(QChar(0)) ||
        email.size() > 120)
        std::abort();
    if (const auto path = MemberFolder::pathFor(QStringLiteral("/r"), text))
        if (parentDir(*path) != u"/r") std::abort();
    const QString temp = tempRoomDirName(text, QStringLiteral("en"));
    if (!isTempRoomDirName(temp)) std::abort();
    return 0;
}
