#include "core/registration.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include "util/json_fields.h"
#include "vq/common/files.h"

namespace vq::app::registration {

namespace jf = vq::app::json;

namespace {

// A decimal number of at most `maxDigits` digits, nothing else.
std::optional<int> decimal(QStringView s, int maxDigits) {
    if (s.isEmpty() || s.size() > maxDigits) return std::nullopt;
    int v = 0;
    for (QChar c : s) {
        if (c < u'0' || c > u'9') return std::nullopt;
        v = v * 10 + (c.unicode() - u'0');
    }
    return v;
}

}  // namespace

std::optional<Json> candidateRecord(const QString& endpoint) {
    const qsizetype colon = endpoint.lastIndexOf(u':');
    if (colon <= 0) return std::nullopt;
    auto port = decimal(QStringView(endpoint).mid(colon + 1), 5);
    if (!port || *port < 1 || *port > 65535) return std::nullopt;
    const auto parts = QStringView(endpoint).left(colon).split(u'.');
    if (parts.size() != 4) return std::nullopt;
    Json addr = Json::array();
    for (const auto& p : parts) {
        auto octet = decimal(p, 3);
        if (!octet || *octet > 255) return std::nullopt;
        addr.push_back(*octet);
    }
    Json r;
    r["addr_type"] = 0;
    r["port"] = *port;
    r["addr"] = std::move(addr);
    return r;
}

Json candidateRecords(const QStringList& endpoints) {
    Json out = Json::array();
    for (const auto& e : endpoints)
        if (auto r = candidateRecord(e)) out.push_back(std::move(*r));
    return out;
}

QString signature(const Json& records, qint64 grade, bool relayRole) {
    return QString::fromStdString(records.dump()) + QStringLiteral("|grade=") +
           QString::number(grade) + QStringLiteral("|relay_role=") + (relayRole ? u'1' : u'0');
}

Json buildRequest(const RequestInput& in) {
    Json r;
    r["identity_key_path"] = jf::toStd(in.identityKeyPath);
    r["endpoint"] = jf::toStd(in.endpoint);
    r["account_id"] = in.accountId;
    r["owner_ref"] = in.ownerRef;
    r["candidates"] = candidateRecords(in.candidates.value_or(QStringList()));
    r["reachability_grade"] = in.candidates ? in.reachabilityGrade : 0;
    r["relay_role"] = in.relayRole ? 1 : 0;
    r["wg_public_key_hex"] = in.candidates ? jf::toStd(in.wgPublicKey) : std::string();
    if (in.updateVirtualId) r["update_virtual_id"] = *in.updateVirtualId;
    return r;
}

Answer readAnswer(const Json& answer) {
    Answer a;
    if (!answer.is_object()) return a;
    auto text = [&](const char* key) -> std::optional<QString> {
        auto it = answer.find(key);
        if (it == answer.end() || !it->is_string()) return std::nullopt;
        return jf::toQString(*it);
    };
    auto integer = [&](const char* key) -> std::optional<qint64> {
        auto it = answer.find(key);
        if (it == answer.end() || !it->is_number_integer()) return std::nullopt;
        return it->get<qint64>();
    };
    a.ok = jf::isTrue(answer, "ok");
    a.error = text("error");
    a.status = text("status");
    a.virtualId = integer("virtual_id");
    a.accountId = integer("account_id");
    return a;
}

Saved readRegistration(const QString& dir) {
    Saved s;
    QFile f(dir + u'/' + QLatin1String(kRegistrationFile));
    if (!f.open(QIODevice::ReadOnly)) return s;
    const QByteArray bytes = f.readAll();
    const Json j = Json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (!j.is_object()) return s;
    try {
        s.virtualId = jf::optInteger(j, "virtual_id");
        s.accountId = jf::optInteger(j, "account_id");
    } catch (const jf::FieldError&) {
        return {};
    }
    return s;
}

std::expected<void, QString> writeRegistration(const QString& dir, qint64 virtualId,
                                               qint64 accountId) {
    Json j;
    j["virtual_id"] = virtualId;
    j["account_id"] = accountId;
    const std::string path = (dir + u'/' + QLatin1String(kRegistrationFile)).toStdString();
    auto r = vq::write_file_atomic(path, j.dump(), 0600);
    if (!r) return std::unexpected(QString::fromStdString(r.error().text));
    return {};
}

std::optional<qint64> readLegacyVirtualId(const QString& dir) {
    QFile f(dir + u'/' + QLatin1String(kLegacyVidFile));
    if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
    bool ok = false;
    const qint64 v = QString::fromUtf8(f.read(64)).trimmed().toLongLong(&ok);
    if (!ok || v == 0) return std::nullopt;
    return v;
}

std::optional<QString> pathInside(const QString& dir, const QString& relative) {
    if (relative.isEmpty() || QDir::isAbsolutePath(relative) || relative.startsWith(u'\\'))
        return std::nullopt;
    const auto parts =
        relative.split(QRegularExpression(QStringLiteral("[/\\\\]")), Qt::SkipEmptyParts);
    if (parts.isEmpty()) return std::nullopt;
    for (const auto& p : parts)
        if (p == u".." || p == u"." || p.contains(QChar(0))) return std::nullopt;
    const QString root = QFileInfo(dir).canonicalFilePath();
    if (root.isEmpty()) return std::nullopt;
    const QString target = root + u'/' + parts.join(u'/');
    // A link already in the tree could lead out of it: the deepest part that exists must
    // resolve inside, and the file itself must not be a link (writing would follow it).
    QString probe = target;
    while (!QFileInfo::exists(probe)) probe = QFileInfo(probe).path();
    const QString real = QFileInfo(probe).canonicalFilePath();
    if (real != root && !real.startsWith(root + u'/')) return std::nullopt;
    if (QFileInfo(target).isSymLink()) return std::nullopt;
    return target;
}

std::optional<QByteArray> decodeHexPairs(const QString& hex) {
    auto nibble = [](QChar c) -> int {
        const char16_t u = c.unicode();
        if (u >= u'0' && u <= u'9') return u - u'0';
        if (u >= u'a' && u <= u'f') return u - u'a' + 10;
        if (u >= u'A' && u <= u'F') return u - u'A' + 10;
        return -1;
    };
    QByteArray out;
    out.reserve(hex.size() / 2);
    for (qsizetype i = 0; i + 1 < hex.size(); i += 2) {
        const int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.append(char(hi * 16 + lo));
    }
    return out;
}

}  // namespace vq::app::registration
