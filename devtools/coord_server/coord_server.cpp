#include "coord_server.h"

#include <set>

#include <sodium.h>

#include <QDateTime>
#include <QDir>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>

#include <algorithm>

#include "vq/common/hex.h"
#include "vq/common/overlay.h"

namespace coord {

namespace {

constexpr qint64 kMaxBody = 1 << 20;
constexpr int64_t kMaxVid = (1 << 22) - 1;
constexpr int64_t kSignedAtSlack = 300;
constexpr int64_t kCodeLifetime = 600;
// An 8-digit code lives kCodeLifetime: a client or an account that fails this often in
// that time has to wait, so that guessing one is hopeless.
constexpr size_t kRedeemTries = 10;
constexpr int64_t kRedeemWindow = kCodeLifetime;
constexpr size_t kLogMax = 2000;

Json okJson() {
    Json j;
    j["ok"] = true;
    return j;
}

Json errJson(const std::string& text) {
    Json j;
    j["ok"] = false;
    j["error"] = text;
    return j;
}

std::optional<int64_t> intField(const Json& j, const char* k) {
    if (!j.is_object()) return std::nullopt;
    auto it = j.find(k);
    if (it == j.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<int64_t>();
}

std::string textField(const Json& j, const char* k) {
    if (!j.is_object()) return {};
    auto it = j.find(k);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<int64_t> queryInt(qhttp::Exchange* e, const char* k) {
    auto v = e->queryItem(QString::fromLatin1(k));
    if (!v) return std::nullopt;
    bool ok = false;
    qint64 n = v->toLongLong(&ok);
    return ok ? std::optional<int64_t>(n) : std::nullopt;
}

std::optional<std::vector<uint8_t>> fromHex(const std::string& s, size_t want) {
    auto bytes = vq::from_hex(s);
    if (!bytes || bytes->size() != want) return std::nullopt;
    return std::vector<uint8_t>(bytes->begin(), bytes->end());
}

bool verify(const std::string& sigHex, const std::string& keyHex, const std::string& message) {
    auto sig = fromHex(sigHex, crypto_sign_BYTES);
    auto key = fromHex(keyHex, crypto_sign_PUBLICKEYBYTES);
    if (!sig || !key) return false;
    return crypto_sign_verify_detached(sig->data(),
                                       reinterpret_cast<const unsigned char*>(message.data()),
                                       message.size(), key->data()) == 0;
}

QByteArray htmlEscape(const QString& s) {
    return s.toHtmlEscaped().toUtf8();
}

}  // namespace

CoordServer::CoordServer(Options o, QObject* parent) : QObject(parent), opt_(std::move(o)) {}

int64_t CoordServer::now() const {
    return QDateTime::currentSecsSinceEpoch();
}

bool CoordServer::open(QString* error) {
    if (sodium_init() < 0) {
        *error = "libsodium failed to start";
        return false;
    }
    QDir().mkpath(opt_.dataDir);
    std::string err;
    if (!db_.open((opt_.dataDir + "/coord.sqlite3").toStdString(), &err)) {
        *error = QString::fromStdString(err);
        return false;
    }
    try {
        db_.exec("PRAGMA journal_mode=WAL");
        db_.exec(
            "CREATE TABLE IF NOT EXISTS accounts(id INTEGER PRIMARY KEY, email TEXT UNIQUE NOT "
            "NULL, user_id INTEGER NOT NULL)");
        db_.exec(
            "CREATE TABLE IF NOT EXISTS devices(vid INTEGER PRIMARY KEY, account_id INTEGER NOT "
            "NULL, identity_key TEXT UNIQUE, wg_public_key TEXT NOT NULL DEFAULT '', device_name "
            "TEXT NOT NULL DEFAULT '', os_info TEXT NOT NULL DEFAULT '', candidates TEXT NOT NULL "
            "DEFAULT '[]', relay_role INTEGER NOT NULL DEFAULT 0, reachability_grade INTEGER NOT "
            "NULL DEFAULT 0, owner_ref INTEGER NOT NULL DEFAULT 0, last_seen INTEGER, "
            "ai_host_serving INTEGER NOT NULL DEFAULT 0, relay_counter INTEGER NOT NULL DEFAULT "
            "-1, relay_address TEXT, relay_cert_fp TEXT)");
        db_.exec(
            "CREATE TABLE IF NOT EXISTS grants(device_vid INTEGER NOT NULL, grantee_account "
            "INTEGER NOT NULL, capabilities INTEGER NOT NULL, origin TEXT NOT NULL, room_id TEXT "
            "NOT NULL DEFAULT '', grantee_ipv4 INTEGER, self_redeemed INTEGER NOT NULL DEFAULT 1, "
            "PRIMARY KEY(device_vid, grantee_account, room_id))");
        // A store made before grants knew who redeemed them.
        if (db_.query("SELECT 1 FROM pragma_table_info('grants') WHERE name='self_redeemed'")
                .empty())
            db_.exec("ALTER TABLE grants ADD COLUMN self_redeemed INTEGER NOT NULL DEFAULT 1");
        db_.exec(
            "CREATE TABLE IF NOT EXISTS invites(secret TEXT PRIMARY KEY, is_code INTEGER NOT NULL, "
            "owner_account INTEGER NOT NULL, shared_vid INTEGER NOT NULL, room_id TEXT NOT NULL, "
            "capabilities INTEGER NOT NULL, expires_at INTEGER NOT NULL, used INTEGER NOT NULL "
            "DEFAULT 0)");
        db_.exec(
            "CREATE TABLE IF NOT EXISTS udp_relays(id INTEGER PRIMARY KEY, account_id INTEGER NOT "
            "NULL, address TEXT NOT NULL, transport_mode INTEGER NOT NULL, cert_fp TEXT NOT NULL)");
        db_.exec(
            "CREATE TABLE IF NOT EXISTS ai_hosts(account_id INTEGER PRIMARY KEY, vid INTEGER)");
        db_.exec("CREATE TABLE IF NOT EXISTS sessions(token TEXT PRIMARY KEY, account_id INTEGER)");
        db_.exec(
            "CREATE TABLE IF NOT EXISTS signin_codes(code TEXT PRIMARY KEY, account_id INTEGER, "
            "expires_at INTEGER)");
    } catch (const std::exception& ex) {
        *error = QString::fromUtf8(ex.what());
        return false;
    }
    return true;
}

std::string CoordServer::newToken() {
    unsigned char b[32];
    randombytes_buf(b, sizeof b);
    return vq::to_hex(std::span<const uint8_t>(b, sizeof b));
}

void CoordServer::handle(qhttp::Exchange* e) {
    if (!e->head().hasBody()) {
        dispatch(e, {});
        return;
    }
    if (e->head().contentLength && *e->head().contentLength > quint64(kMaxBody)) {
        e->respond(413, "body too large\n", "text/plain");
        return;
    }
    auto* buf = new QByteArray;
    QObject::connect(e, &QObject::destroyed, [buf] { delete buf; });
    auto take = [this, e, buf] {
        *buf += e->readBody();
        if (buf->size() > kMaxBody) {
            e->respond(413, "body too large\n", "text/plain");
            return;
        }
        if (e->bodyComplete() && e->bodyAvailable() == 0 && !e->responseStarted())
            dispatch(e, *buf);
    };
    connect(e, &qhttp::Exchange::bodyReadyRead, e, take);
    connect(e, &qhttp::Exchange::bodyEnded, e, take);
    e->acceptBody();
}

void CoordServer::dispatch(qhttp::Exchange* e, const QByteArray& body) {
    const QString path = e->path();
    std::optional<Json> json;
    if (!body.isEmpty()) {
        Json j = Json::parse(body.begin(), body.end(), nullptr, false);
        if (!j.is_discarded()) json = std::move(j);
    }
    auto send = [e](const Reply& r) {
        e->respond(r.status, QByteArray::fromStdString(r.body.dump()), "application/json");
    };
    try {
        if (path.startsWith("/dev/")) {
            if (!e->peerAddress().isLoopback()) {
                send({403, errJson("the admin API answers loopback callers only")});
                return;
            }
            send(devApi(e, json));
            return;
        }
        if (!path.startsWith("/v1/")) {
            send({404, errJson("not found")});
            return;
        }
        Json entry;
        entry["method"] = e->method().toStdString();
        entry["target"] = e->target().toStdString();
        entry["body"] = body.toStdString();
        entry["authorization"] = e->header("Authorization").toStdString();
        log_.push_back(std::move(entry));
        if (log_.size() > kLogMax) log_.pop_front();
        bool slow = false;
        if (failCount_ > 0 && (failPath_.isEmpty() || path.startsWith(failPath_))) {
            --failCount_;
            if (failHold_) {
                held_.append(e);
                return;
            }
            if (trickleMs_ <= 0) {
                send({failStatus_, errJson("scripted failure")});
                return;
            }
            slow = true;
        }
        if (path.startsWith("/v1/auth/oidc/start/")) {
            signInPage(e, body);
            return;
        }
        requestAccount_.reset();
        const Reply reply = [&] {
            if (auto refused = checkToken(e, json)) return *refused;
            return api(e, body, json);
        }();
        if (slow)
            trickle(e, reply);
        else
            send(reply);
    } catch (const std::exception& ex) {
        send({500, errJson(std::string("server error: ") + ex.what())});
    }
}

void CoordServer::trickle(qhttp::Exchange* e, const Reply& r) {
    const QByteArray bytes = QByteArray::fromStdString(r.body.dump());
    e->beginResponse(r.status, {{"Content-Type", "application/json"}}, bytes.size());
    trickling_.append(e);
    // The timer goes with the exchange, which goes once the client does.
    auto* timer = new QTimer(e);
    auto at = std::make_shared<qsizetype>(0);
    connect(timer, &QTimer::timeout, e, [e, timer, bytes, at] {
        if (*at < bytes.size() && e->write(bytes.mid((*at)++, 1))) return;
        timer->stop();
        if (*at == bytes.size()) e->end();
    });
    timer->start(trickleMs_);
}

std::optional<CoordServer::Reply> CoordServer::checkToken(qhttp::Exchange* e,
                                                          const std::optional<Json>& json) {
    const QString path = e->path();
    if (path.startsWith("/v1/auth/") || path == "/v1/devices/register") return std::nullopt;
    QByteArray auth = e->header("Authorization");
    if (auth.isEmpty()) {
        if (opt_.requireToken) return Reply{401, errJson("a session token is required")};
        return std::nullopt;
    }
    if (!auth.startsWith("Bearer ")) return Reply{401, errJson("bad authorization")};
    auto rows = db_.query("SELECT account_id FROM sessions WHERE token=?",
                          {auth.mid(7).trimmed().toStdString()});
    if (rows.empty()) return Reply{401, errJson("unknown session token")};
    int64_t tokenAccount = asInt(rows[0][0]);
    // The account the request names, directly or through one of its devices.
    std::optional<int64_t> named;
    for (const char* k : {"account_id", "owner_account_id", "grantee_account_id"}) {
        if (!named) named = queryInt(e, k);
        if (!named && json) named = intField(*json, k);
    }
    if (!named) {
        std::optional<int64_t> vid = queryInt(e, "self");
        if (!vid && json) vid = intField(*json, "virtual_id");
        if (vid) named = accountOfVid(*vid);
    }
    if (named && *named != tokenAccount && !mayActForOther(tokenAccount, json))
        return Reply{401, errJson("token does not match the account")};
    requestAccount_ = tokenAccount;
    return std::nullopt;
}

bool CoordServer::mayActForOther(int64_t tokenAccount, const std::optional<Json>& json) {
    if (!json) return false;
    const std::string kind = textField(*json, "kind");
    // The owner of a reach token redeems it for a member's account (the member's bot
    // reaches the owner's device).
    if (kind == "room_invite_redeem") {
        auto rows = db_.query("SELECT owner_account FROM invites WHERE secret=? AND is_code=0",
                              {textField(*json, "token")});
        return !rows.empty() && asInt(rows[0][0]) == tokenAccount;
    }
    // The shared device's owner ends another account's grant on it (a member removed).
    if (kind == "room_invite_release")
        return accountOfVid(intField(*json, "shared_virtual_id").value_or(0)) == tokenAccount;
    return false;
}

int64_t CoordServer::accountOfVid(int64_t vid) {
    auto rows = db_.query("SELECT account_id FROM devices WHERE vid=?", {vid});
    return rows.empty() ? 0 : asInt(rows[0][0]);
}

std::string CoordServer::emailOf(int64_t account) {
    auto rows = db_.query("SELECT email FROM accounts WHERE id=?", {account});
    return rows.empty() ? std::string() : asText(rows[0][0]);
}

std::optional<int64_t> CoordServer::accountByEmail(const std::string& email, bool create) {
    auto rows = db_.query("SELECT id FROM accounts WHERE email=?", {email});
    if (!rows.empty()) return asInt(rows[0][0]);
    if (!create) return std::nullopt;
    db_.exec("INSERT INTO accounts(email, user_id) VALUES(?, 0)", {email});
    int64_t id = db_.lastInsertId();
    db_.exec("UPDATE accounts SET user_id=? WHERE id=?", {id + 1000, id});
    return id;
}

int64_t CoordServer::newVid() {
    auto rows = db_.query("SELECT COALESCE(MAX(vid), 0) FROM devices");
    int64_t next = asInt(rows[0][0]) + 1;
    if (next <= kMaxVid) return next;
    // Wrapped: the lowest free one.
    for (int64_t v = 1; v <= kMaxVid; ++v)
        if (db_.query("SELECT 1 FROM devices WHERE vid=?", {v}).empty()) return v;
    throw std::runtime_error("no free virtual id");
}

Json CoordServer::candidatesFromEndpoints(const Json& endpoints) {
    Json out = Json::array();
    if (!endpoints.is_array()) return out;
    for (const auto& ep : endpoints) {
        if (!ep.is_string()) continue;
        QString s = QString::fromStdString(ep.get<std::string>());
        int colon = s.lastIndexOf(':');
        QHostAddress a(s.left(colon));
        if (colon <= 0 || a.protocol() != QAbstractSocket::IPv4Protocol) continue;
        quint32 v = a.toIPv4Address();
        Json c;
        c["addr_type"] = 0;
        c["port"] = s.mid(colon + 1).toInt();
        c["addr"] = Json::array({(v >> 24) & 255, (v >> 16) & 255, (v >> 8) & 255, v & 255});
        out.push_back(std::move(c));
    }
    return out;
}

Json CoordServer::deviceJson(int64_t vid, bool withSharing) {
    auto rows = db_.query(
        "SELECT vid, account_id, wg_public_key, device_name, os_info, candidates, relay_role, "
        "last_seen, ai_host_serving FROM devices WHERE vid=?",
        {vid});
    if (rows.empty()) return Json();
    const auto& r = rows[0];
    Json d;
    d["virtual_id"] = asInt(r[0]);
    d["wg_public_key"] = asText(r[2]);
    Json cands = Json::parse(asText(r[5]), nullptr, false);
    d["candidates"] = cands.is_discarded() ? Json::array() : cands;
    d["relay_role"] = asInt(r[6]);
    d["device_name"] = asText(r[3]);
    d["os_info"] = asText(r[4]);
    auto given = ipv4Of_.find(vid);
    d["ipv4"] = given != ipv4Of_.end() ? given->second : vq::overlay_ipv4_text(uint32_t(vid));
    bool seen = !isNull(r[7]);
    int64_t age = seen ? std::max<int64_t>(0, now() - asInt(r[7])) : 0;
    if (seen) d["last_seen_ago_secs"] = age;
    d["online"] = seen && age <= opt_.onlineSecs;
    auto host = db_.query("SELECT vid FROM ai_hosts WHERE account_id=?", {asInt(r[1])});
    d["ai_host"] = !host.empty() && asInt(host[0][0]) == vid;
    d["ai_host_serving"] = asInt(r[8]) != 0;
    Json cross = Json::array();
    Json shares = Json::array();
    if (withSharing) {
        for (const auto& g :
             db_.query("SELECT grantee_account, capabilities, origin, grantee_ipv4, room_id FROM "
                       "grants WHERE device_vid=?",
                       {vid})) {
            int64_t grantee = asInt(g[0]);
            std::string email = emailOf(grantee);
            if (!isNull(g[3])) {
                // A grant naming one address: that address for that account, nothing more.
                Json s;
                s["grantee_mesh_ipv4"] = asInt(g[3]);
                s["capabilities"] = asInt(g[1]);
                s["grantee_account_id"] = grantee;
                s["grantee_email"] = email;
                s["room_id"] = asText(g[4]);
                shares.push_back(std::move(s));
                continue;
            }
            for (const auto& gd :
                 db_.query("SELECT vid, wg_public_key, candidates FROM devices WHERE account_id=?",
                           {grantee})) {
                int64_t gv = asInt(gd[0]);
                Json s;
                s["grantee_mesh_ipv4"] = vq::overlay_ipv4(uint32_t(gv));
                s["capabilities"] = asInt(g[1]);
                s["grantee_account_id"] = grantee;
                s["grantee_email"] = email;
                s["room_id"] = asText(g[4]);
                shares.push_back(std::move(s));
                Json p;
                p["my_source_ipv4"] = vq::overlay_ipv4(uint32_t(vid));
                p["virtual_id"] = gv;
                p["wg_public_key"] = asText(gd[1]);
                Json pc = Json::parse(asText(gd[2]), nullptr, false);
                p["candidates"] = pc.is_discarded() ? Json::array() : pc;
                p["peer_ipv4"] = vq::overlay_ipv4(uint32_t(gv));
                p["origin"] = asText(g[2]);
                cross.push_back(std::move(p));
            }
        }
    }
    d["cross_mesh_peers"] = std::move(cross);
    d["shares"] = std::move(shares);
    return d;
}

Json CoordServer::devicesFor(int64_t account) {
    Json list = Json::array();
    for (const auto& r :
         db_.query("SELECT vid FROM devices WHERE account_id=? ORDER BY vid", {account}))
        list.push_back(deviceJson(asInt(r[0]), true));
    for (const auto& g : db_.query(
             "SELECT g.device_vid, g.capabilities, d.account_id FROM grants g JOIN devices d ON "
             "d.vid=g.device_vid WHERE g.grantee_account=? GROUP BY g.device_vid ORDER BY "
             "g.device_vid",
             {account})) {
        Json d = deviceJson(asInt(g[0]), false);
        d["shared_from_account"] = asInt(g[2]);
        d["shared_from_email"] = emailOf(asInt(g[2]));
        d["shared_capabilities"] = asInt(g[1]);
        d["shared_origin"] = "room";
        list.push_back(std::move(d));
    }
    // The devices of accounts holding a grant on one of this account's devices: the
    // hosts take their guests as peers.
    std::set<int64_t> listed;
    for (const auto& d : list) listed.insert(d["virtual_id"].get<int64_t>());
    for (const auto& gd :
         db_.query("SELECT DISTINCT gd.vid, gd.account_id FROM grants g JOIN devices d ON "
                   "d.vid=g.device_vid JOIN devices gd ON gd.account_id=g.grantee_account WHERE "
                   "d.account_id=? AND g.grantee_account<>? ORDER BY gd.vid",
                   {account, account})) {
        if (!listed.insert(asInt(gd[0])).second) continue;
        Json d = deviceJson(asInt(gd[0]), false);
        d["shared_from_account"] = asInt(gd[1]);
        d["shared_from_email"] = emailOf(asInt(gd[1]));
        d["shared_capabilities"] = 0;
        d["shared_origin"] = "room";
        list.push_back(std::move(d));
    }
    Json out;
    out["devices"] = std::move(list);
    return out;
}

CoordServer::Reply CoordServer::api(qhttp::Exchange* e, const QByteArray& body,
                                    const std::optional<Json>& json) {
    const QString path = e->path();
    const QByteArray m = e->method();
    const Json j = json.value_or(Json::object());
    if (path == "/v1/devices" && m == "GET") {
        auto account = queryInt(e, "account_id");
        if (!account) return {400, errJson("account_id is required")};
        return {200, devicesFor(*account)};
    }
    if (path == "/v1/devices" && m == "PATCH") {
        auto vid = intField(j, "virtual_id");
        if (!vid) return {400, errJson("virtual_id is required")};
        db_.exec("UPDATE devices SET device_name=?, os_info=? WHERE vid=?",
                 {textField(j, "device_name"), textField(j, "os_info"), *vid});
        if (db_.changes() == 0) return {404, errJson("unknown device")};
        return {200, okJson()};
    }
    if (path == "/v1/devices/register" && m == "POST") return registerDevice(e, body, j);
    if (path == "/v1/presence" && m == "POST") {
        auto vid = intField(j, "virtual_id");
        if (!vid) return {400, errJson("virtual_id is required")};
        bool serving = j.contains("ai_host_serving") && j["ai_host_serving"] == true;
        db_.exec("UPDATE devices SET last_seen=?, ai_host_serving=? WHERE vid=?",
                 {now(), int64_t(serving), *vid});
        if (db_.changes() == 0) return {404, errJson("unknown device")};
        return {200, okJson()};
    }
    if (path == "/v1/presence" && m == "GET") {
        Json devices = Json::array();
        for (const auto& part :
             e->queryItem("virtual_id").value_or("").split(',', Qt::SkipEmptyParts)) {
            auto rows = db_.query("SELECT last_seen FROM devices WHERE vid=?", {part.toLongLong()});
            if (rows.empty()) continue;
            bool online = !isNull(rows[0][0]) && now() - asInt(rows[0][0]) <= opt_.onlineSecs;
            Json d;
            d["virtual_id"] = part.toLongLong();
            d["state"] = online ? "online" : "offline";
            devices.push_back(std::move(d));
        }
        Json out;
        out["devices"] = std::move(devices);
        return {200, out};
    }
    if (path == "/v1/relay-pool" && m == "GET") {
        int64_t account = queryInt(e, "account_id").value_or(0);
        int64_t self = queryInt(e, "self").value_or(0);
        Json relays = Json::array();
        for (const auto& r : db_.query("SELECT address, transport_mode, cert_fp FROM udp_relays "
                                       "WHERE account_id IN (0, ?) "
                                       "ORDER BY id",
                                       {account})) {
            Json c;
            c["address"] = asText(r[0]);
            c["transport_mode"] = asInt(r[1]);
            c["cert_fp"] = asText(r[2]);
            relays.push_back(std::move(c));
        }
        for (const auto& r : db_.query("SELECT relay_address, relay_cert_fp FROM devices WHERE "
                                       "account_id=? AND vid<>? AND "
                                       "relay_address IS NOT NULL ORDER BY vid",
                                       {account, self})) {
            Json c;
            c["address"] = asText(r[0]);
            c["transport_mode"] = 1;
            c["cert_fp"] = asText(r[1]);
            relays.push_back(std::move(c));
        }
        Json out;
        out["relays"] = std::move(relays);
        return {200, out};
    }
    if (path == "/v1/relay-serving" && m == "POST") return relayServing(e, j);
    if (path == "/v1/account/ai-host" && m == "GET") {
        auto account = queryInt(e, "account_id");
        if (!account) return {400, errJson("account_id is required")};
        auto rows = db_.query("SELECT vid FROM ai_hosts WHERE account_id=?", {*account});
        Json out = okJson();
        out["ai_host_vid"] = rows.empty() ? 0 : asInt(rows[0][0]);
        return {200, out};
    }
    if (path == "/v1/account/ai-host" && m == "PUT") {
        return putAiHost(intField(j, "account_id"), intField(j, "ai_host_vid"),
                         "account_id and ai_host_vid are required");
    }
    if (path == "/v1/membership" && m == "POST")
        return membership(j, e->peerAddress().toString().toStdString());
    if (path == "/v1/auth/oidc/providers" && m == "GET") {
        Json out;
        out["providers"] = Json::array({"google", "microsoft", "github"});
        QByteArray host = e->header("Host");
        if (host.isEmpty())
            host = (e->localAddress().protocol() == QAbstractSocket::IPv6Protocol
                        ? "[" + e->localAddress().toString().toUtf8() + "]"
                        : e->localAddress().toString().toUtf8()) +
                   ":" + QByteArray::number(e->localPort());
        out["login_base"] = "https://" + host.toStdString();
        return {200, out};
    }
    if (path == "/v1/auth/oidc/exchange" && m == "POST") {
        std::string code = textField(j, "code");
        auto rows =
            db_.query("SELECT account_id, expires_at FROM signin_codes WHERE code=?", {code});
        if (rows.empty() || asInt(rows[0][1]) < now()) return {400, errJson("invalid code")};
        db_.exec("DELETE FROM signin_codes WHERE code=?", {code});
        int64_t account = asInt(rows[0][0]);
        std::string token = newToken();
        db_.exec("INSERT INTO sessions(token, account_id) VALUES(?, ?)", {token, account});
        auto acc = db_.query("SELECT user_id, email FROM accounts WHERE id=?", {account});
        Json out = okJson();
        out["session_token"] = token;
        out["account_id"] = account;
        out["user_id"] = acc.empty() ? 0 : asInt(acc[0][0]);
        out["email"] = acc.empty() ? "" : asText(acc[0][1]);
        return {200, out};
    }
    return {404, errJson("not found")};
}

CoordServer::Reply CoordServer::registerDevice(qhttp::Exchange* e, const QByteArray& body,
                                               const Json& j) {
    auto rejected = [](const std::string& why) {
        Json r = errJson(why);
        r["status"] = "rejected";
        return Reply{403, r};
    };
    std::string identity = textField(j, "identity_public_key");
    if (!verify(e->header("X-Corvane-Signature").toStdString(), identity, body.toStdString()))
        return rejected("bad signature");
    auto signedAt = intField(j, "signed_at");
    if (!signedAt || std::llabs(now() - *signedAt) > kSignedAtSlack)
        return rejected("signed_at is too far from the server's time");
    auto account = intField(j, "account_id");
    if (!account || db_.query("SELECT 1 FROM accounts WHERE id=?", {*account}).empty())
        return rejected("unknown account");
    const std::string cands = j.contains("candidates") ? j["candidates"].dump() : "[]";
    std::vector<Value> fields = {
        textField(j, "wg_public_key_hex"), cands, intField(j, "relay_role").value_or(0),
        intField(j, "reachability_grade").value_or(0), intField(j, "owner_ref").value_or(0)};
    auto known = db_.query("SELECT vid, account_id FROM devices WHERE identity_key=?", {identity});
    Json out = okJson();
    if (!known.empty()) {
        int64_t vid = asInt(known[0][0]);
        auto update = intField(j, "update_virtual_id");
        if (!update || *update != vid) {
            out["virtual_id"] = 0;
            return {200, out};
        }
        fields.emplace_back(vid);
        db_.exec(
            "UPDATE devices SET wg_public_key=?, candidates=?, relay_role=?, reachability_grade=?, "
            "owner_ref=? WHERE vid=?",
            fields);
        out["virtual_id"] = vid;
        out["account_id"] = asInt(known[0][1]);
        return {200, out};
    }
    int64_t vid = newVid();
    db_.exec(
        "INSERT INTO devices(vid, account_id, identity_key, wg_public_key, candidates, relay_role, "
        "reachability_grade, owner_ref) VALUES(?, ?, ?, ?, ?, ?, ?, ?)",
        {vid, *account, identity, fields[0], fields[1], fields[2], fields[3], fields[4]});
    out["virtual_id"] = vid;
    out["account_id"] = *account;
    return {200, out};
}

CoordServer::Reply CoordServer::putAiHost(std::optional<int64_t> account,
                                          std::optional<int64_t> vid, const char* missing) {
    if (!account || !vid) return {400, errJson(missing)};
    if (*vid != 0 && accountOfVid(*vid) != *account)
        return {403, errJson("the device is not the account's")};
    db_.exec("INSERT OR REPLACE INTO ai_hosts(account_id, vid) VALUES(?, ?)", {*account, *vid});
    return {200, okJson()};
}

CoordServer::Reply CoordServer::relayServing(qhttp::Exchange* e, const Json& j) {
    auto account = intField(j, "account_id");
    auto vid = intField(j, "virtual_id");
    auto port = intField(j, "external_port");
    auto counter = intField(j, "counter");
    std::string fp = textField(j, "cert_fp");
    if (!account || !vid || !port || !counter) return {400, errJson("missing fields")};
    auto rows = db_.query("SELECT account_id, identity_key, relay_counter FROM devices WHERE vid=?",
                          {*vid});
    if (rows.empty() || asInt(rows[0][0]) != *account) return {403, errJson("unknown device")};
    std::string identity = asText(rows[0][1]);
    if (identity.empty() || textField(j, "identity_public_key") != identity)
        return {403, errJson("identity does not match the device")};
    std::string text = "relay-serving|" + std::to_string(*account) + "|" + std::to_string(*vid) +
                       "|" + fp + "|" + std::to_string(*port) + "|" + std::to_string(*counter);
    if (!verify(textField(j, "signature"), identity, text)) return {403, errJson("bad signature")};
    if (*counter <= asInt(rows[0][2])) return {403, errJson("counter did not rise")};
    QHostAddress src = e->peerAddress();
    bool v4 = false;
    quint32 a4 = src.toIPv4Address(&v4);
    QString host = v4 ? QHostAddress(a4).toString() : "[" + src.toString() + "]";
    db_.exec("UPDATE devices SET relay_counter=?, relay_address=?, relay_cert_fp=? WHERE vid=?",
             {*counter, (host + ":" + QString::number(*port)).toStdString(), fp, *vid});
    return {200, okJson()};
}

bool CoordServer::redeemBlocked(const std::vector<std::string>& keys) {
    const int64_t since = now() - kRedeemWindow;
    bool blocked = false;
    for (const std::string& key : keys) {
        auto it = redeemFailures_.find(key);
        if (it == redeemFailures_.end()) continue;
        while (!it->second.empty() && it->second.front() <= since) it->second.pop_front();
        if (it->second.empty()) {
            redeemFailures_.erase(it);
            continue;
        }
        blocked = blocked || it->second.size() >= kRedeemTries;
    }
    return blocked;
}

void CoordServer::redeemFailed(const std::vector<std::string>& keys) {
    for (const std::string& key : keys) redeemFailures_[key].push_back(now());
}

CoordServer::Reply CoordServer::membership(const Json& j, const std::string& client) {
    const std::string kind = textField(j, "kind");
    // Who is trying: the client's address and the account it redeems for (and the one
    // its session speaks for).
    std::vector<std::string> tryKeys{"client " + client};
    auto redeem = [&](const std::vector<std::vector<Value>>& rows, int64_t grantee,
                      bool singleUse) -> Reply {
        tryKeys.push_back("account " + std::to_string(grantee));
        if (requestAccount_ && *requestAccount_ != grantee)
            tryKeys.push_back("account " + std::to_string(*requestAccount_));
        if (redeemBlocked(tryKeys))
            return {429, errJson("too many invitation attempts — try again later")};
        if (rows.empty()) {
            redeemFailed(tryKeys);
            return {200, errJson("unknown invitation")};
        }
        const auto& r = rows[0];
        if (asInt(r[5]) != 0 || (asInt(r[4]) != 0 && asInt(r[4]) < now())) {
            redeemFailed(tryKeys);
            return {200, errJson("invitation used or expired")};
        }
        if (db_.query("SELECT 1 FROM accounts WHERE id=?", {grantee}).empty())
            return {200, errJson("unknown account")};
        if (singleUse) db_.exec("UPDATE invites SET used=1 WHERE secret=?", {asText(r[0])});
        int64_t caps = asInt(r[3]);
        std::string origin = caps == 1 ? "share" : "room";
        // A grant the grantee redeemed itself is a room it joined; reach redeemed for it
        // by the owner is not, and does not undo one.
        const int64_t self = !requestAccount_ || *requestAccount_ == grantee ? 1 : 0;
        db_.exec(
            "INSERT INTO grants(device_vid, grantee_account, capabilities, origin, room_id, "
            "self_redeemed) VALUES(?, ?, ?, ?, ?, ?) ON CONFLICT(device_vid, grantee_account, "
            "room_id) DO UPDATE SET capabilities=excluded.capabilities, origin=excluded.origin, "
            "self_redeemed=max(grants.self_redeemed, excluded.self_redeemed)",
            {asInt(r[1]), grantee, caps, origin, asText(r[2]), self});
        Json out = okJson();
        out["shared_virtual_id"] = asInt(r[1]);
        out["room_id"] = asText(r[2]);
        out["owner_account"] = asInt(r[6]);
        return {200, out};
    };
    const char* select =
        "SELECT secret, shared_vid, room_id, capabilities, expires_at, used, owner_account FROM "
        "invites WHERE secret=? AND is_code=?";
    if (kind == "room_invite_create") {
        auto vid = intField(j, "shared_virtual_id");
        auto owner = intField(j, "owner_account_id");
        if (!vid || !owner || accountOfVid(*vid) != *owner)
            return {200, errJson("the device is not the owner's")};
        std::string room = textField(j, "room_id");
        if (j.value("code_invite", false)) {
            std::string code;
            do {
                code = std::to_string(10000000 + randombytes_uniform(90000000));
            } while (!db_.query("SELECT 1 FROM invites WHERE secret=?", {code}).empty());
            int64_t expires = now() + kCodeLifetime;
            db_.exec(
                "INSERT INTO invites(secret, is_code, owner_account, shared_vid, room_id, "
                "capabilities, expires_at) VALUES(?, 1, ?, ?, ?, 16, ?)",
                {code, *owner, *vid, room, expires});
            Json out = okJson();
            out["code"] = code;
            out["expires_at"] = expires;
            return {200, out};
        }
        std::string token = newToken();
        db_.exec(
            "INSERT INTO invites(secret, is_code, owner_account, shared_vid, room_id, "
            "capabilities, "
            "expires_at) VALUES(?, 0, ?, ?, ?, ?, 0)",
            {token, *owner, *vid, room, intField(j, "capabilities").value_or(16)});
        Json out = okJson();
        out["token"] = token;
        return {200, out};
    }
    if (kind == "room_invite_redeem")
        return redeem(db_.query(select, {textField(j, "token"), int64_t(0)}),
                      intField(j, "grantee_account_id").value_or(0), true);
    if (kind == "room_invite_redeem_code")
        return redeem(db_.query(select, {textField(j, "code"), int64_t(1)}),
                      intField(j, "grantee_account_id").value_or(0), false);
    if (kind == "room_invite_revoke") {
        db_.exec("DELETE FROM invites WHERE secret=? AND is_code=1 AND owner_account=?",
                 {textField(j, "code"), intField(j, "owner_account_id").value_or(0)});
        return {200, db_.changes() > 0 ? okJson() : errJson("unknown code")};
    }
    if (kind == "room_invite_release") {
        auto vid = intField(j, "shared_virtual_id").value_or(0);
        auto grantee = intField(j, "grantee_account_id").value_or(0);
        if (j.contains("room_id"))
            db_.exec("DELETE FROM grants WHERE device_vid=? AND grantee_account=? AND room_id=?",
                     {vid, grantee, textField(j, "room_id")});
        else
            db_.exec("DELETE FROM grants WHERE device_vid=? AND grantee_account=?", {vid, grantee});
        return {200, okJson()};
    }
    if (kind == "room_invite_joined") {
        Json rooms = Json::array();
        for (const auto& r : db_.query(
                 "SELECT g.room_id, g.device_vid, d.account_id FROM grants g JOIN devices d ON "
                 "d.vid=g.device_vid WHERE g.grantee_account=? AND g.self_redeemed=1 ORDER BY "
                 "g.device_vid, g.room_id",
                 {intField(j, "grantee_account_id").value_or(0)})) {
            Json room;
            room["room_id"] = asText(r[0]);
            room["shared_virtual_id"] = asInt(r[1]);
            room["owner_account"] = asInt(r[2]);
            rooms.push_back(std::move(room));
        }
        Json out = okJson();
        out["rooms"] = std::move(rooms);
        return {200, out};
    }
    return {400, errJson("unknown kind")};
}

void CoordServer::signInPage(qhttp::Exchange* e, const QByteArray& body) {
    const QString provider = e->path().mid(QStringLiteral("/v1/auth/oidc/start/").size());
    if (e->method() == "GET") {
        QString state = e->queryItem("app_state").value_or("");
        QByteArray html =
            "<!doctype html><html><head><meta charset=\"utf-8\"><title>corvane sign-in</title>"
            "</head><body><h1>Sign in (" +
            htmlEscape(provider) +
            ")</h1>"
            "<form method=\"post\" action=\"/v1/auth/oidc/start/" +
            htmlEscape(provider) +
            "\">"
            "<input type=\"hidden\" name=\"app_state\" value=\"" +
            htmlEscape(state) +
            "\">"
            "<label>E-mail <input type=\"email\" name=\"email\" required></label>"
            "<button type=\"submit\">Sign in</button></form></body></html>";
        e->respond(200, html, "text/html; charset=utf-8");
        return;
    }
    QUrlQuery form(QString::fromUtf8(body));
    const QString state = form.queryItemValue("app_state", QUrl::FullyDecoded);
    const QString email = form.queryItemValue("email", QUrl::FullyDecoded).trimmed().toLower();
    QUrlQuery link;
    link.addQueryItem("app_state", state);
    static const QStringList providers = {"google", "microsoft", "github"};
    if (!providers.contains(provider)) {
        link.addQueryItem("error", "unknown_provider");
    } else if (!email.contains('@') || email.startsWith('@') || email.endsWith('@')) {
        link.addQueryItem("error", "email_unverified");
    } else {
        int64_t account = *accountByEmail(email.toStdString(), true);
        auto acc = db_.query("SELECT user_id FROM accounts WHERE id=?", {account});
        std::string code = newToken();
        db_.exec("INSERT INTO signin_codes(code, account_id, expires_at) VALUES(?, ?, ?)",
                 {code, account, now() + kCodeLifetime});
        link.addQueryItem("account_id", QString::number(account));
        link.addQueryItem("user_id", QString::number(asInt(acc[0][0])));
        link.addQueryItem("email", QString::fromUtf8(QUrl::toPercentEncoding(email)));
        link.addQueryItem("code", QString::fromStdString(code));
    }
    QByteArray location = "corvane://oauth/done?" + link.query(QUrl::FullyEncoded).toUtf8();
    e->respond(302, {}, {}, {{"Location", location}});
}

CoordServer::Reply CoordServer::devApi(qhttp::Exchange* e, const std::optional<Json>& json) {
    const QString path = e->path();
    const QByteArray m = e->method();
    const Json j = json.value_or(Json::object());
    if (path == "/dev/accounts" && m == "POST") {
        std::string email = textField(j, "email");
        if (email.empty()) return {400, errJson("email is required")};
        int64_t account = *accountByEmail(email, true);
        auto acc = db_.query("SELECT user_id FROM accounts WHERE id=?", {account});
        Json out = okJson();
        out["account_id"] = account;
        out["user_id"] = asInt(acc[0][0]);
        return {200, out};
    }
    if (path == "/dev/devices" && m == "POST") {
        auto account = intField(j, "account_id");
        if (!account || db_.query("SELECT 1 FROM accounts WHERE id=?", {*account}).empty())
            return {400, errJson("unknown account")};
        int64_t vid = intField(j, "virtual_id").value_or(0);
        if (vid < 0 || vid > kMaxVid) return {400, errJson("virtual_id out of range")};
        if (vid == 0) vid = newVid();
        db_.exec(
            "INSERT OR REPLACE INTO devices(vid, account_id, wg_public_key, device_name, os_info, "
            "candidates, relay_role) VALUES(?, ?, ?, ?, ?, ?, ?)",
            {vid, *account, textField(j, "wg_public_key"), textField(j, "device_name"),
             textField(j, "os_info"),
             (j.contains("candidates") ? j["candidates"]
                                       : candidatesFromEndpoints(j.value("endpoints", Json())))
                 .dump(),
             intField(j, "relay_role").value_or(0)});
        // A server that names another address than the vid's own, as a broken or hostile
        // one would.
        if (j.contains("ipv4"))
            ipv4Of_[vid] = textField(j, "ipv4");
        else
            ipv4Of_.erase(vid);
        Json out = okJson();
        out["virtual_id"] = vid;
        return {200, out};
    }
    // The account's AI host set as another device of the account would set it.
    if (path == "/dev/ai-host" && m == "POST") {
        return putAiHost(intField(j, "account_id"), intField(j, "vid"),
                         "account_id and vid are required");
    }
    if (path == "/dev/devices/bulk" && m == "POST") {
        // Many devices at once, each with a key and one endpoint, vids from "first_vid";
        // each name padded to "name_bytes" when given (an account whose list is large).
        auto account = intField(j, "account_id");
        int64_t first = intField(j, "first_vid").value_or(0),
                count = intField(j, "count").value_or(0),
                nameBytes = std::clamp<int64_t>(intField(j, "name_bytes").value_or(0), 0, 1 << 16);
        if (!account || first < 1 || count < 0 || first + count - 1 > kMaxVid)
            return {400, errJson("account_id, first_vid and count are required")};
        db_.exec("BEGIN");
        for (int64_t vid = first; vid < first + count; ++vid) {
            char key[65];
            std::snprintf(key, sizeof key, "%064llx", static_cast<unsigned long long>(vid));
            Json cand =
                Json::array({{{"addr_type", 0},
                              {"addr", {10, (vid >> 16) & 255, (vid >> 8) & 255, vid & 255}},
                              {"port", 51820}}});
            std::vector<Value> row;
            row.emplace_back(vid);
            row.emplace_back(*account);
            row.emplace_back(std::string(key));
            std::string name = "device " + std::to_string(vid);
            if (int64_t(name.size()) < nameBytes) name.resize(size_t(nameBytes), '.');
            row.emplace_back(std::move(name));
            row.emplace_back(std::string("macos 14.2"));
            row.emplace_back(cand.dump());
            row.emplace_back(now());
            db_.exec(
                "INSERT OR REPLACE INTO devices(vid, account_id, wg_public_key, device_name, "
                "os_info, candidates, relay_role, last_seen) VALUES(?, ?, ?, ?, ?, ?, 0, ?)",
                row);
        }
        db_.exec("COMMIT");
        return {200, okJson()};
    }
    if (path == "/dev/devices" && m == "DELETE") {
        auto vid = queryInt(e, "virtual_id");
        if (!vid) return {400, errJson("virtual_id is required")};
        // Forgetting a device unbinds its identity: its next registration gets a new vid.
        db_.exec("DELETE FROM devices WHERE vid=?", {*vid});
        db_.exec("DELETE FROM grants WHERE device_vid=?", {*vid});
        return {200, okJson()};
    }
    if (path == "/dev/grants" && m == "POST") {
        // "grantee_ipv4" (a dotted address) names the one address the grant is for;
        // without it the grant covers every device of the grantee account.
        Value ipv4 = nullptr;
        if (std::string a = textField(j, "grantee_ipv4"); !a.empty()) {
            QHostAddress h;
            if (!h.setAddress(QString::fromStdString(a)) ||
                h.protocol() != QAbstractSocket::IPv4Protocol)
                return {400, errJson("grantee_ipv4 is not an IPv4 address")};
            ipv4 = int64_t(h.toIPv4Address());
        }
        db_.exec(
            "INSERT OR REPLACE INTO grants(device_vid, grantee_account, capabilities, origin, "
            "room_id, grantee_ipv4) VALUES(?, ?, ?, ?, ?, ?)",
            {intField(j, "device_vid").value_or(0), intField(j, "grantee_account").value_or(0),
             intField(j, "capabilities").value_or(16),
             textField(j, "origin").empty() ? std::string("room") : textField(j, "origin"),
             textField(j, "room_id"), ipv4});
        return {200, okJson()};
    }
    if (path == "/dev/relays" && m == "POST") {
        db_.exec(
            "INSERT INTO udp_relays(account_id, address, transport_mode, cert_fp) VALUES(?, ?, ?, "
            "?)",
            {intField(j, "account_id").value_or(0), textField(j, "address"),
             intField(j, "transport_mode").value_or(0), textField(j, "cert_fp")});
        return {200, okJson()};
    }
    if (path == "/dev/failures" && m == "POST") {
        failCount_ = int(intField(j, "count").value_or(1));
        failStatus_ = int(intField(j, "status").value_or(500));
        failHold_ = j.value("hold", false);
        trickleMs_ = int(intField(j, "trickle_ms").value_or(0));
        failPath_ = QString::fromStdString(textField(j, "path"));
        return {200, okJson()};
    }
    if (path == "/dev/release" && m == "POST") {
        failCount_ = 0;
        const auto held = held_;
        held_.clear();
        for (const auto& h : held)
            if (h)
                h->respond(503, QByteArray::fromStdString(errJson("released").dump()),
                           "application/json");
        return {200, okJson()};
    }
    // Answers still being trickled to a client that has not gone.
    if (path == "/dev/trickling" && m == "GET") {
        trickling_.removeIf([](const QPointer<qhttp::Exchange>& t) {
            return !t || t->responseEnded() || t->clientGone();
        });
        Json out = okJson();
        out["open"] = trickling_.size();
        return {200, out};
    }
    if (path == "/dev/last-seen" && m == "POST") {
        db_.exec(
            "UPDATE devices SET last_seen=? WHERE vid=?",
            {now() - intField(j, "age_secs").value_or(0), intField(j, "virtual_id").value_or(0)});
        return {200, okJson()};
    }
    if (path == "/dev/requests" && m == "GET") {
        Json out;
        out["requests"] = Json(std::vector<Json>(log_.begin(), log_.end()));
        return {200, out};
    }
    if (path == "/dev/requests" && m == "DELETE") {
        log_.clear();
        return {200, okJson()};
    }
    return {404, errJson("not found")};
}

}  // namespace coord
