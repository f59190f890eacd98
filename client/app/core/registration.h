#pragma once
// The pieces of device registration that need no event loop: the candidate records
// built from the daemon's endpoint texts, the request handed to the core library, the
// signature the tick compares, and the registration files of the support directory.
#include <QByteArray>
#include <QString>
#include <QStringList>

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>

namespace vq::app::registration {

using Json = nlohmann::ordered_json;

// "a.b.c.d:port" → {"addr_type": 0, "port": port, "addr": [a, b, c, d]}; nothing for
// anything else (IPv6 among them), for octets above 255 and ports outside 1..65535.
std::optional<Json> candidateRecord(const QString& endpoint);
// The records of the texts that parse, in their order.
Json candidateRecords(const QStringList& endpoints);

// What the tick compares with the last registration: the records' JSON text,
// "|grade=" grade, "|relay_role=" 1 or 0.
QString signature(const Json& records, qint64 grade, bool relayRole);

struct RequestInput {
    QString identityKeyPath;
    QString endpoint;
    qint64 accountId = 0;
    qint64 ownerRef = 0;
    // From the daemon's "get_wg_info"; absent when it could not be read.
    std::optional<QStringList> candidates;
    qint64 reachabilityGrade = 0;
    QString wgPublicKey;
    bool relayRole = false;
    std::optional<qint64> updateVirtualId;
};
// The request for vq_register_device, its keys in the order the library reads them.
Json buildRequest(const RequestInput& in);

// The library's answer, as the registration and the sign-in's finish both read it:
// each member only when it has its type.
struct Answer {
    bool ok = false;                  // "ok" is true
    std::optional<QString> error;     // "error"
    std::optional<QString> status;    // "status" ("rejected": the server refused the device)
    std::optional<qint64> virtualId;  // "virtual_id"; 0: this identity is registered already
    std::optional<qint64> accountId;  // "account_id"
};
Answer readAnswer(const Json& answer);

// ---- files of the support directory

inline constexpr const char* kRegistrationFile = "vq_registration.json";
inline constexpr const char* kLegacyVidFile = "vq_virtual_id";
inline constexpr const char* kIdentityKeyFile = "vq_identity_key.bin";

struct Saved {
    std::optional<qint64> virtualId;  // absent or 0: not registered
    std::optional<qint64> accountId;
};
// "vq_registration.json"; nothing when the file is missing or unreadable.
Saved readRegistration(const QString& dir);
// Replaces the file atomically (0600); why not when it could not be written.
std::expected<void, QString> writeRegistration(const QString& dir, qint64 virtualId,
                                               qint64 accountId);
// The id in the file of older versions: decimal text, white space around it ignored;
// nothing when missing, unreadable or 0.
std::optional<qint64> readLegacyVirtualId(const QString& dir);

// ---- files carried over from an older installation

// The place under `dir` for a relative path handed over by the daemon, or nothing when
// the path is absolute, names ".." or resolves (through links already there) outside
// `dir`.
std::optional<QString> pathInside(const QString& dir, const QString& relative);
// Hex digits two at a time; a trailing odd digit is dropped; nothing when a pair is not
// hexadecimal.
std::optional<QByteArray> decodeHexPairs(const QString& hex);

}  // namespace vq::app::registration
