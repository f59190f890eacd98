// The daemon client's answer decoding on arbitrary bytes: every record reader either
// gives a record or a clean error.
#include <QByteArray>

#include <cstddef>
#include <cstdint>

#include "core/service_client.h"
#include "util/json_fields.h"

namespace sc = vq::app::service_client;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto r = sc::decodeAnswer(QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)));
    if (!r) return 0;
    const auto& j = r->json;
    (void)sc::checkOk(j, "fuzz");
    auto each = [&](auto f) {
        try {
            f();
        } catch (const vq::app::json::FieldError&) {
        }
    };
    each([&] { sc::TunnelStatus::fromJson(j); });
    each([&] { sc::WgInfo::fromJson(j); });
    each([&] { sc::TunnelStartResult::fromJson(j); });
    each([&] { sc::BackupStatus::fromJson(j).stateFor(sc::BackupRoot{}); });
    (void)vq::helper::answer::read_index(j);
    (void)vq::helper::answer::read_import(j);
    each([&] { sc::ShareFolder::fromJson(j).name(); });
    each([&] { sc::TalkProject::check(j); });
    each([&] { sc::BackupConfig::fromJson(j).toJson().dump(); });
    return 0;
}
