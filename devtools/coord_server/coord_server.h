#pragma once
// The development coordination server: every request the app's coordination client
// makes, registration signed by the device identity, a browser sign-in page, and a
// /dev/ admin API for tests (loopback callers only).
#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <deque>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "qhttp/server.h"
#include "sqlite_db.h"

namespace coord {

using Json = nlohmann::ordered_json;

struct Options {
    QString dataDir;
    bool requireToken = false;
    qint64 onlineSecs = 45;
};

class CoordServer : public QObject {
    Q_OBJECT
  public:
    explicit CoordServer(Options o, QObject* parent = nullptr);
    bool open(QString* error);
    void handle(qhttp::Exchange* e);

  private:
    struct Reply {
        int status = 200;
        Json body;
    };
    void dispatch(qhttp::Exchange* e, const QByteArray& body);
    Reply api(qhttp::Exchange* e, const QByteArray& body, const std::optional<Json>& json);
    Reply devApi(qhttp::Exchange* e, const std::optional<Json>& json);
    void signInPage(qhttp::Exchange* e, const QByteArray& body);
    std::optional<Reply> checkToken(qhttp::Exchange* e, const std::optional<Json>& json);
    // Whether a session of `tokenAccount` may make this request for another account.
    bool mayActForOther(int64_t tokenAccount, const std::optional<Json>& json);

    Reply registerDevice(qhttp::Exchange* e, const QByteArray& body, const Json& j);
    Reply relayServing(qhttp::Exchange* e, const Json& j);
    // Names a device of the account as its AI host (0: none).
    Reply putAiHost(std::optional<int64_t> account, std::optional<int64_t> vid,
                    const char* missing);
    Reply membership(const Json& j, const std::string& client);
    // Failed redemptions of invitations, by client address and by account: each key may
    // fail kRedeemTries times within kRedeemWindow seconds, then its tries are refused.
    bool redeemBlocked(const std::vector<std::string>& keys);
    void redeemFailed(const std::vector<std::string>& keys);
    Json deviceJson(int64_t vid, bool withSharing);
    Json devicesFor(int64_t account);
    int64_t accountOfVid(int64_t vid);
    std::optional<int64_t> accountByEmail(const std::string& email, bool create);
    std::string emailOf(int64_t account);
    int64_t newVid();
    Json candidatesFromEndpoints(const Json& endpoints);
    std::string newToken();
    int64_t now() const;

    Options opt_;
    Db db_;
    // Scripted failures: the next `failCount_` /v1/ requests (those whose path starts
    // with `failPath_`, when set) get `failStatus_`, are held (never answered while the
    // client waits) when `failHold_`, or get their real answer one byte every
    // `trickleMs_` when that is above 0.
    int failCount_ = 0;
    int failStatus_ = 500;
    bool failHold_ = false;
    int trickleMs_ = 0;
    QString failPath_;
    QList<QPointer<qhttp::Exchange>> held_;
    QList<QPointer<qhttp::Exchange>> trickling_;
    // Sends `r` one byte every trickleMs_.
    void trickle(qhttp::Exchange* e, const Reply& r);
    std::deque<Json> log_;
    // Devices whose "ipv4" the server gives as another address than their vid's.
    std::map<int64_t, std::string> ipv4Of_;
    // The account of the request's session token, when it carried one.
    std::optional<int64_t> requestAccount_;
    std::map<std::string, std::deque<int64_t>> redeemFailures_;  // key -> failure times
};

}  // namespace coord
