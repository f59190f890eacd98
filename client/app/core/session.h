#pragma once
// The signed-in session, "vq_session.json" in the application directory.
#include <QString>

#include <optional>

namespace vq::app {

struct Session {
    QString sessionToken;
    qint64 accountId = 0;
    qint64 userId = 0;
    QString role;
    std::optional<QString> email;
};

// Written whole and atomically (0600, it holds the session token).
bool saveSession(const Session& s);
// The session, or nothing when the file is missing, unreadable or lacks a required key.
std::optional<Session> loadSession();
void clearSession();

}  // namespace vq::app
