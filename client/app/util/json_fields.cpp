#include "util/json_fields.h"

#include <cmath>

namespace vq::app::json {

namespace {

[[noreturn]] void bad(const char* key, const char* want) {
    throw FieldError(std::string("\"") + key + "\" is not " + want);
}

const Json& emptyList() {
    static const Json e = Json::array();
    return e;
}

}  // namespace

const Json* member(const Json& j, const char* key) {
    if (!j.is_object()) throw FieldError("record is not an object");
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return nullptr;
    return &*it;
}

QString toQString(const Json& v) {
    return QString::fromStdString(v.get<std::string>());
}

std::string toStd(const QString& s) {
    return s.toStdString();
}

QString text(const Json& j, const char* key, const QString& dflt) {
    const Json* v = member(j, key);
    if (!v) return dflt;
    if (!v->is_string()) bad(key, "a text");
    return toQString(*v);
}

std::optional<QString> optText(const Json& j, const char* key) {
    const Json* v = member(j, key);
    if (!v) return std::nullopt;
    if (!v->is_string()) bad(key, "a text");
    return toQString(*v);
}

bool boolean(const Json& j, const char* key, bool dflt) {
    const Json* v = member(j, key);
    if (!v) return dflt;
    if (!v->is_boolean()) bad(key, "a boolean");
    return v->get<bool>();
}

bool isTrue(const Json& j, const char* key) {
    const Json* v = member(j, key);
    return v && v->is_boolean() && v->get<bool>();
}

std::optional<qint64> optInteger(const Json& j, const char* key) {
    const Json* v = member(j, key);
    if (!v) return std::nullopt;
    if (v->is_number_unsigned()) {
        auto u = v->get<uint64_t>();
        if (u > uint64_t(INT64_MAX)) bad(key, "a 64-bit integer");
        return qint64(u);
    }
    if (!v->is_number_integer()) bad(key, "an integer");
    return v->get<int64_t>();
}

qint64 integer(const Json& j, const char* key, qint64 dflt) {
    return optInteger(j, key).value_or(dflt);
}

qint64 truncNumber(const Json& v, const char* what) {
    if (v.is_number_unsigned()) {
        auto u = v.get<uint64_t>();
        if (u > uint64_t(INT64_MAX)) bad(what, "a 64-bit number");
        return qint64(u);
    }
    if (v.is_number_integer()) return v.get<int64_t>();
    if (v.is_number_float()) {
        double d = std::trunc(v.get<double>());
        if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) bad(what, "a finite number");
        return qint64(d);
    }
    bad(what, "a number");
}

std::optional<qint64> optNumber(const Json& j, const char* key) {
    const Json* v = member(j, key);
    if (!v) return std::nullopt;
    return truncNumber(*v, key);
}

qint64 number(const Json& j, const char* key, qint64 dflt) {
    return optNumber(j, key).value_or(dflt);
}

const Json& required(const Json& j, const char* key) {
    const Json* v = member(j, key);
    if (!v) throw FieldError(std::string("\"") + key + "\" is missing");
    return *v;
}

const Json& list(const Json& j, const char* key) {
    const Json* v = member(j, key);
    if (!v) return emptyList();
    if (!v->is_array()) bad(key, "a list");
    return *v;
}

QStringList texts(const Json& j, const char* key, bool anyToText) {
    QStringList out;
    for (const auto& e : list(j, key)) {
        if (e.is_string())
            out << toQString(e);
        else if (anyToText)
            out << QString::fromStdString(e.dump());
        else
            bad(key, "a list of texts");
    }
    return out;
}

}  // namespace vq::app::json
