// PROPPATCH and LOCK bodies and If headers on arbitrary bytes (the first byte picks
// which): never a crash, DOCTYPE never accepted, every stored value written back into
// an answer gives well-formed XML, and an accepted If header holds conditions only.
#include <QXmlStreamReader>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "dav_locks.h"
#include "dav_xml.h"
#include "propfind.h"

namespace {

// A stored value inside an answer element must read back as XML without an error.
void check_fragment(const QByteArray& fragment) {
    std::string out = R"(<D:prop xmlns:D="DAV:">)";
    vq::core::write_fragment(out, fragment, 1);
    out += "</D:prop>";
    QXmlStreamReader r(QByteArray::fromStdString(out));
    while (!r.atEnd()) r.readNext();
    if (r.hasError()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t which = data[0] % 3;
    QByteArray body(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
    if (which == 0) {
        auto updates = vq::core::parse_proppatch(body);
        if (!updates) return 0;
        if (body.contains("<!DOCTYPE") || updates->empty()) std::abort();
        std::vector<std::pair<vq::core::PropName, int>> results;
        for (const auto& u : *updates) {
            if (!u.remove) check_fragment(u.value);
            results.emplace_back(u.name, 200);
        }
        QXmlStreamReader r(vq::core::proppatch_answer("/docs/a", results));
        while (!r.atEnd()) r.readNext();
        if (r.hasError()) std::abort();
    } else if (which == 1) {
        auto info = vq::core::parse_lockinfo(body);
        if (!info) return 0;
        if (body.contains("<!DOCTYPE")) std::abort();
        check_fragment(info->owner);
    } else {
        auto lists =
            vq::core::parse_if_header(std::string_view(body.constData(), size_t(body.size())));
        if (!lists) return 0;
        if (lists->empty()) std::abort();
        for (const auto& l : *lists)
            for (const auto& c : l.conditions)
                if (l.conditions.empty() || c.value.empty()) std::abort();
    }
    return 0;
}
