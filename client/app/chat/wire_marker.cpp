#include "chat/wire_marker.h"

#include "vq/common/strict_json.h"

namespace vq::app {

QString wireMarker() {
    static const QString m = QChar(0x2063) + QStringLiteral("xiq1") + QChar(0x2063);
    return m;
}

QString encodeWire(const QString& text, const QList<ChatQuote>& quotes, bool wantsAi) {
    if (quotes.isEmpty() && wantsAi) return text;
    Json j;
    j["t"] = text.toStdString();
    if (!wantsAi) j["ai"] = false;
    if (!quotes.isEmpty()) {
        Json q = Json::array();
        for (const auto& quote : quotes) q.push_back(quote.toJson());
        j["q"] = std::move(q);
    }
    return wireMarker() + QString::fromStdString(j.dump());
}

DecodedWire decodeWire(const QString& wire) {
    const DecodedWire whole{wire, {}, true};
    if (!wire.startsWith(wireMarker())) return whole;
    const QByteArray body = wire.mid(wireMarker().size()).toUtf8();
    auto parsed = vq::json::parse_strict(std::string_view(body.constData(), size_t(body.size())));
    if (!parsed || !parsed->is_object()) return whole;
    try {
        DecodedWire out;
        const Json& j = *parsed;
        out.text = json::text(j, "t");
        out.wantsAi = json::boolean(j, "ai", true);
        for (const auto& e : json::list(j, "q")) {
            if (!e.is_object()) return whole;
            out.quotes.append(ChatQuote::fromJson(e));
        }
        return out;
    } catch (const json::FieldError&) {
        return whole;
    }
}

}  // namespace vq::app
