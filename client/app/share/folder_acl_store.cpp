#include "share/folder_acl_store.h"

#include <QFile>

#include <cmath>

#include "util/app_paths.h"
#include "util/json_fields.h"
#include "vq/common/files.h"
#include "vq/common/rel_path.h"

namespace vq::app {

namespace jf = vq::app::json;

namespace {

template <typename K, typename V>
V* find(QList<QPair<K, V>>& list, const K& key) {
    for (auto& e : list)
        if (e.first == key) return &e.second;
    return nullptr;
}

template <typename K, typename V>
const V* find(const QList<QPair<K, V>>& list, const K& key) {
    for (const auto& e : list)
        if (e.first == key) return &e.second;
    return nullptr;
}

template <typename K, typename V>
void erase(QList<QPair<K, V>>& list, const K& key) {
    list.removeIf([&](const QPair<K, V>& e) { return e.first == key; });
}

}  // namespace

QString FolderAclStore::path() const {
    return appDir() + QStringLiteral("/folder_acl.json");
}

FolderAclStore::Parsed FolderAclStore::parse(const QByteArray& bytes) {
    Parsed p;
    const Json j = Json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (!j.is_object()) return p;
    auto sharesIt = j.find("shares");
    const Json& map = sharesIt != j.end() && sharesIt->is_object() ? *sharesIt : j;
    for (auto it = map.begin(); it != map.end(); ++it) {
        if (it.key() == "shares" || it.key() == "files" || !it->is_array()) continue;
        Accounts accounts;
        for (const auto& v : *it) {
            if (v.is_number_integer()) {
                accounts.insert(v.get<qint64>());
            } else if (v.is_number_float()) {
                const double d = v.get<double>();
                // A number that is no account id stops the read, as any bad value does.
                if (!std::isfinite(d) || std::fabs(d) > 9.0e18) return p;
                accounts.insert(qint64(d));
            }
        }
        p.shares.append({QString::fromStdString(it.key()), std::move(accounts)});
    }
    auto filesIt = j.find("files");
    if (filesIt == j.end() || !filesIt->is_object()) return p;
    for (auto it = filesIt->begin(); it != filesIt->end(); ++it) {
        bool ok = false;
        const qint64 account = QString::fromStdString(it.key()).toLongLong(&ok);
        if (!ok || !it->is_array()) continue;
        Keys keys;
        for (const auto& v : *it)
            if (v.is_string()) keys.insert(jf::toQString(v));
        p.files.append({account, std::move(keys)});
    }
    return p;
}

void FolderAclStore::load() {
    if (loaded_) return;
    loaded_ = true;
    QFile f(path());
    if (!f.open(QIODevice::ReadOnly)) return;
    Parsed p = parse(f.readAll());
    shares_ = std::move(p.shares);
    files_ = std::move(p.files);
}

void FolderAclStore::save() {
    Json shares = Json::object();
    for (const auto& [name, accounts] : shares_) shares[jf::toStd(name)] = Json(accounts);
    Json files = Json::object();
    for (const auto& [account, keys] : files_) {
        Json list = Json::array();
        for (const auto& k : keys) list.push_back(jf::toStd(k));
        files[std::to_string(account)] = std::move(list);
    }
    Json doc;
    doc["shares"] = std::move(shares);
    doc["files"] = std::move(files);
    // A failed write keeps the state in memory; the next change writes all of it.
    (void)vq::write_file_atomic(path().toStdString(), doc.dump(), 0600);
}

FolderAclStore::Accounts FolderAclStore::allowed(const QString& share) const {
    const Accounts* a = find(shares_, share);
    return a ? *a : Accounts{};
}

void FolderAclStore::setAllowed(const QString& share, const Accounts& accounts) {
    if (accounts.empty()) {
        erase(shares_, share);
    } else if (Accounts* a = find(shares_, share)) {
        *a = accounts;
    } else {
        shares_.append({share, accounts});
    }
    ++revision_;
    save();
}

QString FolderAclStore::normalizeRel(const QString& relativePath) {
    return QString::fromStdString(vq::normalize_rel(relativePath.toStdString()));
}

QString FolderAclStore::fileKey(const QString& share, const QString& relativePath) {
    return QString::fromStdString(vq::file_key(share.toStdString(), relativePath.toStdString()));
}

void FolderAclStore::addFile(const QString& share, qint64 account, const QString& relativePath) {
    const QString key = fileKey(share, relativePath);
    if (key.endsWith(u'/')) return;
    Keys* keys = find(files_, account);
    if (!keys) {
        files_.append({account, Keys{}});
        keys = &files_.last().second;
    }
    if (!keys->insert(key).second) return;
    ++revision_;
    save();
}

void FolderAclStore::removeFiles(qint64 account, const QList<QString>& keys) {
    Keys* held = find(files_, account);
    if (!held || keys.isEmpty()) return;
    bool removed = false;
    for (const auto& k : keys) removed |= held->erase(k) > 0;
    if (held->empty()) erase(files_, account);
    if (!removed) return;
    ++revision_;
    save();
}

FolderAclStore::Json FolderAclStore::aclPayload() const {
    Json out = Json::array();
    for (const auto& [name, accounts] : shares_) {
        Json e;
        e["share"] = jf::toStd(name);
        e["accounts"] = Json(accounts);
        out.push_back(std::move(e));
    }
    return out;
}

QList<QString> FolderAclStore::memberFolders() const {
    QList<QString> out;
    for (const auto& [name, accounts] : shares_)
        if (accounts.contains(kEveryMember)) out.append(name);
    return out;
}

FolderAclStore::Json FolderAclStore::fileAclPayload() const {
    Json out = Json::array();
    for (const auto& [account, keys] : files_) {
        if (keys.empty()) continue;
        Json paths = Json::array();
        for (const auto& k : keys) paths.push_back(jf::toStd(k));
        Json e;
        e["account"] = account;
        e["paths"] = std::move(paths);
        out.push_back(std::move(e));
    }
    return out;
}

}  // namespace vq::app
