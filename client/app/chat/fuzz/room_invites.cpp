// The invitation list's file and one invitation on any input: reading never throws past
// the reader, what was read writes back to the same list, and the key in any pasted
// text is one trimmed path segment.
#include <QByteArray>
#include <QString>

#include <cstdint>
#include <cstdlib>

#include "chat/members/invite_record.h"
#include "util/json_fields.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    vq::app::InviteList list;
    list.load(bytes);
    vq::app::InviteList again;
    again.load(list.toBytes());
    if (again.items() != list.items()) std::abort();
    for (const auto& i : list.items()) {
        if (vq::app::RoomInvite::fromJson(i.toJson()) != i) std::abort();
        (void)list.findActive(i.code, i.expiresAt - 1);
    }
    const vq::app::Json one = vq::app::Json::parse(bytes.begin(), bytes.end(), nullptr, false);
    try {
        (void)vq::app::RoomInvite::fromJson(one);
    } catch (const vq::app::json::FieldError&) {
    }
    const QString key = vq::app::extractInviteKey(QString::fromUtf8(bytes));
    if (key.contains(u'/') || key != key.trimmed()) std::abort();
    return 0;
}
