// Guide threads: the shipped guide documents become threads on the first load of an
// account ("seeded_guides.json" records that it happened, whatever was found), and
// again on request for the guides the user deleted. Guide 1 is the newest thread; each
// guide's messages lie one second apart.
#include <QFileInfo>

#include <nlohmann/json.hpp>

#include "chat/chat_service.h"
#include "chat/guides/guides.h"

namespace vq::app {

namespace {

QByteArray flagBytes(nlohmann::ordered_json j) {
    return QByteArray::fromStdString(j.dump());
}

}  // namespace

std::optional<ChatMessage> ChatService::roomGuideSeed(bool named) const {
    if (!seedGuides_) return std::nullopt;
    const AppLang lang = core_ ? core_->language() : AppLang::en;
    return ChatMessage(ChatRole::assistant, rooms::roomGuideSeedText(lang, named), secsNow());
}

QCoro::Task<int> ChatService::createGuideThreads() {
    const auto docs = rooms::loadGuideDocs(core_ ? core_->language() : AppLang::en);
    if (docs.isEmpty()) co_return 0;
    const qint64 now = secsNow();
    int count = 0;
    std::optional<QString> firstCreated;
    for (qsizetype i = 0; i < docs.size(); ++i) {
        const auto& doc = docs.at(i);
        if (findThread(doc.name)) continue;
        const qsizetype n = doc.segments.size();
        QList<ChatMessage> messages;
        for (qsizetype j = 0; j < n; ++j) {
            ChatMessage m(ChatRole::assistant, doc.segments.at(j), now - i - (n - j));
            if (j == n - 1 && doc.action) {
                m.guideAction = doc.action;
                m.guideActionLabel = doc.actionLabel;
            }
            messages.append(m);
        }
        auto thread = std::make_shared<ChatThread>(doc.name, doc.title, now - i, messages);
        thread->guide = true;
        store_.add(thread);
        co_await store_.write(thread);
        if (!firstCreated) firstCreated = doc.name;
        ++count;
    }
    if (count > 0) {
        currentId_ = findThread(docs.first().name) ? docs.first().name : *firstCreated;
        reads_.markSeen(currentThread().get());
    }
    co_return count;
}

QCoro::Task<> ChatService::seedGuidesIfFirstRun() {
    if (!seedGuides_) co_return;
    const QString flag = guideFlagFile();
    if (QFileInfo::exists(flag)) co_return;
    nlohmann::ordered_json j;
    if (!store_.all().isEmpty()) {
        j["seeded"] = false;
        j["reason"] = "existing";
        j["at"] = secsNow();
        const QByteArray bytes = flagBytes(j);
        co_await writeStoreFile(flag, bytes);
        co_return;
    }
    const int count = co_await createGuideThreads();
    j["seeded"] = count > 0;
    j["count"] = count;
    j["at"] = secsNow();
    const QByteArray bytes = flagBytes(j);
    const bool written = co_await writeStoreFile(flag, bytes);
    if (!written) log(QStringLiteral("§6bz-59 guide seed failed: cannot write ") + flag);
    if (count > 0) firstGuideLaunch_ = true;
}

QCoro::Task<int> ChatService::reseedGuides() {
    if (isClient()) co_return 0;
    const int count = co_await createGuideThreads();
    if (count > 0) {
        firstGuideLaunch_ = true;
        nlohmann::ordered_json j;
        j["seeded"] = true;
        j["count"] = count;
        j["at"] = secsNow();
        j["manual"] = true;
        const QString flag = guideFlagFile();
        const QByteArray bytes = flagBytes(j);
        co_await writeStoreFile(flag, bytes);
    }
    notifyListeners();
    co_return count;
}

bool ChatService::consumeFirstGuideLaunch() {
    const bool was = firstGuideLaunch_;
    firstGuideLaunch_ = false;
    return was;
}

}  // namespace vq::app
