#pragma once
// Lenient readers for answers from the daemon and the coordination server: a missing
// or null key gives the default; a value of the wrong type throws FieldError, which the
// calling client turns into its own failure (it never leaves the client).
#include <QList>
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

namespace vq::app::json {

using Json = nlohmann::ordered_json;

struct FieldError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The member, or nullptr when it is absent or null. Throws when `j` is not an object.
const Json* member(const Json& j, const char* key);

QString text(const Json& j, const char* key, const QString& dflt = {});
std::optional<QString> optText(const Json& j, const char* key);
bool boolean(const Json& j, const char* key, bool dflt);
// Only the JSON value true counts; anything else is false.
bool isTrue(const Json& j, const char* key);
// An integer member (no fractions).
qint64 integer(const Json& j, const char* key, qint64 dflt);
std::optional<qint64> optInteger(const Json& j, const char* key);
// Any number, truncated toward zero.
qint64 number(const Json& j, const char* key, qint64 dflt);
std::optional<qint64> optNumber(const Json& j, const char* key);
// A required member: throws when absent.
const Json& required(const Json& j, const char* key);
// A list member (empty when absent).
const Json& list(const Json& j, const char* key);
// A list of texts; every element turned into its text form when `anyToText`.
QStringList texts(const Json& j, const char* key, bool anyToText = false);

QString toQString(const Json& v);
std::string toStd(const QString& s);
qint64 truncNumber(const Json& v, const char* what);

}  // namespace vq::app::json
