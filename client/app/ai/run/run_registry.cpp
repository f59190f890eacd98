#include "ai/run/run_registry.h"

#include <QNetworkReply>

#include "ai/run/engine_process.h"

namespace vq::app {

void RunRegistry::addProcess(const QString& key, EngineProcess* p) {
    processes_.insert(key, p);
}

void RunRegistry::removeProcess(const QString& key, EngineProcess* p) {
    auto it = processes_.find(key);
    if (it != processes_.end() && (it->isNull() || it->data() == p)) processes_.erase(it);
}

void RunRegistry::addClient(const QString& key, QNetworkReply* r) {
    clients_.insert(key, r);
}

void RunRegistry::removeClient(const QString& key, QNetworkReply* r) {
    auto it = clients_.find(key);
    if (it != clients_.end() && (it->isNull() || it->data() == r)) clients_.erase(it);
}

EngineProcess* RunRegistry::process(const QString& key) const {
    return processes_.value(key).data();
}

bool RunRegistry::isRunning(const QString& key) const {
    return !processes_.value(key).isNull() || !clients_.value(key).isNull();
}

bool RunRegistry::stopRun(const QString& key) {
    EngineProcess* p = processes_.value(key).data();
    QNetworkReply* r = clients_.value(key).data();
    if (!p && !r) return false;
    stopped_.insert(key);
    if (p) p->killTree();
    if (r) r->abort();
    return true;
}

int RunRegistry::stopPrefixed(const QString& prefix) {
    QSet<QString> keys;
    for (auto it = processes_.cbegin(); it != processes_.cend(); ++it)
        if (it.key().startsWith(prefix)) keys.insert(it.key());
    for (auto it = clients_.cbegin(); it != clients_.cend(); ++it)
        if (it.key().startsWith(prefix)) keys.insert(it.key());
    int cut = 0;
    for (const QString& key : keys)
        if (stopRun(key)) ++cut;
    return cut;
}

int RunRegistry::close() {
    closed_ = true;
    return stopPrefixed(QString());
}

bool RunRegistry::takeStopped(const QString& key) {
    return stopped_.remove(key);
}

std::optional<QString> threadOfCancelKey(const std::optional<QString>& key) {
    if (!key) return std::nullopt;
    QString k = *key;
    if (k.startsWith("dispatch-")) k = k.mid(9);
    return k.section('#', 0, 0);
}

}  // namespace vq::app
