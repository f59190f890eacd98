#include "chat/room_api/stream.h"

#include "util/json_fields.h"

namespace vq::app::room_api {

using detail::utf8;

Json StreamLine::toJson() const {
    Json j = Json::object();
    if (reply) j["reply"] = utf8(*reply);
    if (actions) {
        Json list = Json::array();
        for (const AiAction& a : *actions) list.push_back(a.toJson());
        j["actions"] = std::move(list);
    }
    if (cwd) j["cwd"] = utf8(*cwd);
    if (error) j["error"] = utf8(*error);
    if (done) j["done"] = true;
    return j;
}

QByteArray StreamLine::toLine() const {
    return QByteArray::fromStdString(
               toJson().dump(-1, ' ', false, Json::error_handler_t::replace)) +
           '\n';
}

std::optional<StreamLine> StreamLine::fromLine(const QByteArray& line) {
    const QByteArray raw = line.trimmed();
    if (raw.isEmpty()) return std::nullopt;
    const Json o = Json::parse(raw.constData(), raw.constData() + raw.size(), nullptr, false);
    if (o.is_discarded() || !o.is_object()) return std::nullopt;
    StreamLine s;
    if (auto e = o.find("error"); e != o.end() && !e->is_null()) {
        s.errorNotText = !e->is_string();
        s.error = QString::fromStdString(s.errorNotText ? e->dump() : e->get<std::string>());
    }
    if (auto r = o.find("reply"); r != o.end() && r->is_string()) s.reply = json::toQString(*r);
    if (auto a = o.find("actions"); a != o.end() && !a->is_null()) {
        if (a->is_array()) {
            QList<AiAction> read;
            for (const Json& el : *a) {
                try {
                    read << AiAction::fromJson(el);
                } catch (const std::exception& e) {
                    s.unreadActions << QString::fromUtf8(e.what());
                }
            }
            s.actions = read;
        } else {
            s.actionsNotAList = true;
        }
    }
    if (auto c = o.find("cwd"); c != o.end() && c->is_string()) s.cwd = json::toQString(*c);
    if (auto d = o.find("done"); d != o.end() && d->is_boolean()) s.done = d->get<bool>();
    return s;
}

QList<QByteArray> StreamLineSplitter::feed(const QByteArray& bytes) {
    QList<QByteArray> out;
    qsizetype start = 0;
    while (start < bytes.size()) {
        const qsizetype nl = bytes.indexOf('\n', start);
        const qsizetype end = nl < 0 ? bytes.size() : nl;
        if (!skipping_) {
            held_.append(bytes.constData() + start, end - start);
            if (cap_ && held_.size() > *cap_) {
                held_.clear();
                skipping_ = true;
                ++dropped_;
            }
        }
        if (nl < 0) break;
        if (!skipping_) out << held_;
        held_.clear();
        skipping_ = false;
        start = nl + 1;
    }
    return out;
}

QList<QByteArray> StreamLineSplitter::finish() {
    QList<QByteArray> out;
    if (!skipping_ && !held_.isEmpty()) out << held_;
    held_.clear();
    skipping_ = false;
    return out;
}

}  // namespace vq::app::room_api
