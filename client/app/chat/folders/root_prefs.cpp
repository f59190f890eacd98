#include "chat/folders/root_prefs.h"

#include <QFile>

#include <nlohmann/json.hpp>

#include "chat/folders/room_paths.h"
#include "util/app_paths.h"

namespace vq::app::rooms {

namespace {

using OJson = nlohmann::ordered_json;

std::optional<OJson> readObject(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
    const QByteArray bytes = f.readAll();
    OJson j = OJson::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    return j;
}

std::optional<QString> rootOf(const OJson& j) {
    const auto it = j.find("root");
    if (it == j.end() || !it->is_string()) return std::nullopt;
    const QString root = QString::fromStdString(it->get<std::string>()).trimmed();
    if (root.isEmpty()) return std::nullopt;
    return root;
}

std::optional<QString> blankToNone(const QString& root) {
    const QString t = root.trimmed();
    return t.isEmpty() ? std::nullopt : std::optional<QString>(t);
}

}  // namespace

// ---- the room root

QString RoomRootPrefs::filePath() const {
    return appFilePath(QStringLiteral("xiltalk_root.json"));
}

void RoomRootPrefs::setRoot(std::optional<QString> root) {
    if (root_ == root) return;
    root_ = std::move(root);
    emit rootChanged();
}

void RoomRootPrefs::load() {
    if (loaded_) return;
    loaded_ = true;
    const auto j = readObject(filePath());
    if (!j) return;
    const auto v = j->find("v");
    // An older file named a root that meant something else: only version 2 counts.
    if (v == j->end() || !v->is_number_integer() || v->get<qint64>() < 2) return;
    if (auto root = rootOf(*j)) setRoot(root);
}

FileResult RoomRootPrefs::save(const QString& root) {
    loaded_ = true;
    setRoot(blankToNone(root));
    OJson j;
    j["root"] = root_.value_or(QString()).toStdString();
    j["v"] = 2;
    return writeAppFile(QStringLiteral("xiltalk_root.json"), QByteArray::fromStdString(j.dump()));
}

std::optional<QString> RoomRootPrefs::current() {
    load();
    if (root_ && !root_->isEmpty()) return root_;
    auto fallback = defaultRoot();
    if (fallback && !fallback->isEmpty()) {
        setRoot(fallback);
        return fallback;
    }
    return std::nullopt;
}

std::optional<QString> RoomRootPrefs::defaultRoot() const {
    const QString email = emailSource_ ? emailSource_().trimmed() : QString();
    if (email.isEmpty()) return std::nullopt;
    return MemberFolder::pathFor(publicHost_.current(), email);
}

void RoomRootPrefs::reset() {
    loaded_ = false;
    root_.reset();
}

// ---- the public host root

QString PublicHostRootPrefs::filePath() const {
    return appFilePath(QStringLiteral("public_host_root.json"));
}

void PublicHostRootPrefs::load() {
    if (loaded_) return;
    loaded_ = true;
    if (const auto j = readObject(filePath())) {
        if (auto root = rootOf(*j)) {
            root_ = root;
            emit rootChanged();
        }
    }
}

void PublicHostRootPrefs::save(const QString& root) {
    loaded_ = true;
    root_ = blankToNone(root);
    emit rootChanged();
    OJson j;
    j["root"] = root_.value_or(QString()).toStdString();
    (void)writeAppFile(QStringLiteral("public_host_root.json"),
                       QByteArray::fromStdString(j.dump()));
}

QString PublicHostRootPrefs::current() {
    load();
    return root_ ? *root_ : defaultRoot();
}

QString PublicHostRootPrefs::defaultRoot() {
    if (!defaultRoot_) {
        const QString home =
            qEnvironmentVariableIsSet("HOME") ? qEnvironmentVariable("HOME") : QStringLiteral(".");
        defaultRoot_ = joinPath(home, QStringLiteral("corvane"));
    }
    return *defaultRoot_;
}

void PublicHostRootPrefs::reset() {
    loaded_ = false;
    root_.reset();
    defaultRoot_.reset();
}

}  // namespace vq::app::rooms
