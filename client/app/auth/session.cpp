#include "auth/session.h"

#include <QFile>

#include <nlohmann/json.hpp>

#include "util/app_paths.h"

namespace vq::app {
namespace {

using Json = nlohmann::ordered_json;

const QString kSessionFile = QStringLiteral("vq_session.json");

}  // namespace

bool saveSession(const Session& session, QString* error) {
    Json j;
    j["session_token"] = session.sessionToken.toStdString();
    j["account_id"] = session.accountId;
    j["user_id"] = session.userId;
    j["role"] = session.role.toStdString();
    if (!session.email.isEmpty()) j["email"] = session.email.toStdString();
    return writeAppFile(kSessionFile, QByteArray::fromStdString(j.dump()), error);
}

std::optional<Session> loadSession() {
    if (appDir().isEmpty()) return std::nullopt;
    QFile file(appFilePath(kSessionFile));
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    const QByteArray bytes = file.readAll();
    const Json j = Json::parse(bytes.constBegin(), bytes.constEnd(), nullptr, false);
    if (!j.is_object()) return std::nullopt;
    const auto text = [&](const char* key) -> const Json* {
        auto it = j.find(key);
        return it != j.end() && it->is_string() ? &*it : nullptr;
    };
    const auto integer = [&](const char* key) -> const Json* {
        auto it = j.find(key);
        return it != j.end() && it->is_number_integer() ? &*it : nullptr;
    };
    const Json* token = text("session_token");
    const Json* account = integer("account_id");
    const Json* user = integer("user_id");
    const Json* role = text("role");
    if (!token || !account || !user || !role) return std::nullopt;
    Session s;
    s.sessionToken = QString::fromStdString(token->get<std::string>());
    s.accountId = account->get<qint64>();
    s.userId = user->get<qint64>();
    s.role = QString::fromStdString(role->get<std::string>());
    if (const Json* email = text("email"))
        s.email = QString::fromStdString(email->get<std::string>());
    return s;
}

void clearSession() {
    if (appDir().isEmpty()) return;
    QFile::remove(appFilePath(kSessionFile));
}

}  // namespace vq::app
