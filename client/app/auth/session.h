#pragma once
// The signed-in session, "vq_session.json" in the app directory:
// {"session_token", "account_id", "user_id", "role", "email"} in that order; "email"
// only when known. Reading needs all but "email" with the right types.
#include <QString>

#include <optional>

namespace vq::app {

struct Session {
    QString sessionToken;
    qint64 accountId = 0;
    qint64 userId = 0;
    QString role;
    QString email;  // empty: not known
};

// Writes the file whole and private (0600, atomic). False when it could not.
bool saveSession(const Session& session, QString* error = nullptr);
// The session, or none when the file is missing, unreadable or incomplete.
std::optional<Session> loadSession();
// Deletes the file when it exists.
void clearSession();

}  // namespace vq::app
