#include "core/session.h"

#include <QFile>

#include <nlohmann/json.hpp>

#include "util/app_paths.h"
#include "util/json_fields.h"
#include "vq/common/files.h"

namespace vq::app {

namespace jf = vq::app::json;
using Json = nlohmann::ordered_json;

namespace {

QString sessionPath() {
    return appDir() + QStringLiteral("/vq_session.json");
}

}  // namespace

bool saveSession(const Session& s) {
    if (!ensureAppDir()) return false;
    Json j;
    j["session_token"] = jf::toStd(s.sessionToken);
    j["account_id"] = s.accountId;
    j["user_id"] = s.userId;
    j["role"] = jf::toStd(s.role);
    if (s.email) j["email"] = jf::toStd(*s.email);
    return bool(vq::write_file_atomic(sessionPath().toStdString(), j.dump(), 0600));
}

std::optional<Session> loadSession() {
    QFile f(sessionPath());
    if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
    const QByteArray bytes = f.readAll();
    const Json j = Json::parse(bytes.begin(), bytes.end(), nullptr, false);
    try {
        Session s;
        const Json& token = jf::required(j, "session_token");
        if (!token.is_string()) return std::nullopt;
        s.sessionToken = jf::toQString(token);
        jf::required(j, "account_id");
        jf::required(j, "user_id");
        jf::required(j, "role");
        s.accountId = jf::integer(j, "account_id", 0);
        s.userId = jf::integer(j, "user_id", 0);
        s.role = jf::text(j, "role");
        s.email = jf::optText(j, "email");
        return s;
    } catch (const jf::FieldError&) {
        return std::nullopt;
    }
}

void clearSession() {
    QFile::remove(sessionPath());
}

}  // namespace vq::app
