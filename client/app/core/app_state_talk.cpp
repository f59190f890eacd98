// The core library's room channel (project, status, jobs) and folder shares with their
// access tables.
#include <QFile>

#include <stdexcept>

#include "core/app_state.h"
#include "share/folder_access.h"
#include "share/folder_acl_store.h"
#include "share/room_share_registry.h"
#include "util/app_paths.h"
#include "util/json_fields.h"
#include "vq/common/files.h"

namespace vq::app {

namespace jf = vq::app::json;
namespace sc = vq::app::service_client;

namespace {

const char* kTalkRootFile = "vq_talk_root.txt";

QString refusal(const nlohmann::ordered_json& answer) {
    auto err = answer.find("error");
    return err != answer.end() && err->is_string() ? jf::toQString(*err) : QStringLiteral("null");
}

}  // namespace

MacosAppState::Json MacosAppState::talkCall(const QString& answer) const {
    const QByteArray bytes = answer.toUtf8();
    Json j = Json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (!j.is_object()) throw std::runtime_error("core library answer is not a JSON object");
    return j;
}

// ---- room channel

QCoro::Task<> MacosAppState::initTalk() {
    if (talk_.talkInitialised) co_return;
    talkW().talkInitialised = true;
    try {
        const QString dir = supportDir();
        native_.talkInit(dir);
        QFile f(dir + u'/' + QLatin1String(kTalkRootFile));
        if (f.open(QIODevice::ReadOnly)) {
            const QString root = QString::fromUtf8(f.readAll()).trimmed();
            talkW().talkRoot = root.isEmpty() ? std::nullopt : std::optional(root);
        }
        co_await refreshTalk();
        co_await refreshShares();
    } catch (const std::exception& e) {
        coreLog(QStringLiteral("initTalk error: ") + QString::fromUtf8(e.what()));
    }
}

QCoro::Task<> MacosAppState::refreshTalk() {
    const Json status = talkCall(native_.talkStatus(QStringLiteral("{\"root\":\"\"}")));
    if (jf::isTrue(status, "ok")) {
        try {
            sc::TalkProject::check(status);
        } catch (const std::exception& e) {
            throw std::runtime_error(std::string("room channel status: ") + e.what());
        }
    } else if (talk_.talkRoot) {
        talkW().talkRoot.reset();
        QFile::remove(supportDir() + u'/' + QLatin1String(kTalkRootFile));
    }
    notify();
    co_return;
}

QCoro::Task<> MacosAppState::registerTalkProject(QString root, QString role, QString device,
                                                 QString project, QString listen, QString syncPeers,
                                                 QString aiCommand) {
    Json req;
    req["root"] = jf::toStd(root);
    req["role"] = jf::toStd(role);
    req["device"] = jf::toStd(device);
    req["project"] = jf::toStd(project);
    req["peers"] = "";
    req["listen"] = jf::toStd(listen);
    req["sync_peers"] = jf::toStd(syncPeers);
    req["ai_command"] = jf::toStd(aiCommand);
    const Json answer = talkCall(native_.talkRegister(QString::fromStdString(req.dump())));
    if (!jf::isTrue(answer, "ok"))
        throw std::runtime_error(("talk_register failed: " + refusal(answer)).toStdString());
    talkW().talkRoot = root;
    (void)vq::write_file_atomic((supportDir() + u'/' + QLatin1String(kTalkRootFile)).toStdString(),
                                root.toStdString(), 0600);
    co_await refreshTalk();
}

void MacosAppState::talkRoomDeleted(const QString& threadId) {
    try {
        Json req;
        req["thread"] = jf::toStd(threadId);
        native_.talkRoomDeleted(QString::fromStdString(req.dump()));
    } catch (const std::exception& e) {
        // The room is gone on this side either way; the channel forgets it later.
        coreLog(QStringLiteral("talkRoomDeleted error: ") + QString::fromUtf8(e.what()));
    }
}

QCoro::Task<> MacosAppState::runPendingTalkJob() {
    if (!talk_.talkRoot) co_return;
    // Who sent a job is told by the account's device list and the rooms: none is taken
    // before both are there to tell it.
    if (!chat_ || !devices_.devicesLoaded) co_return;
    try {
        const Json pending = talkCall(native_.talkPending());
        const QString job = jf::text(pending, "job");
        if (!jf::isTrue(pending, "ok") || job.isEmpty()) co_return;
        const jobs::ChannelOrder order = jobs::ChannelOrder::fromPending(pending);
        if (order.command.isEmpty()) co_return;
        const QString sender =
            order.from + QStringLiteral(" (vid ") + QString::number(order.vid) + u')';
        auto taking = chat_->takeChannelOrder(order);
        const jobs::OrderTaken taken = co_await std::move(taking);
        if (taken.way == jobs::OrderTaken::Way::refused) {
            // Another account's device may send order after order: one line a minute per
            // sender and reason, the others counted on the next.
            failures_.log(QStringLiteral("runPendingTalkJob: refused vid ") +
                              QString::number(order.vid) + QStringLiteral(": ") + taken.why,
                          QStringLiteral("runPendingTalkJob: job ") + job +
                              QStringLiteral(" from ") + sender + QStringLiteral(" refused: ") +
                              taken.why + QStringLiteral(" (room ") + order.thread + u')');
            native_.talkSubmitResult(QString::fromStdString(jobs::takenResult(job, taken).dump()));
            co_await refreshTalk();
            co_return;
        }
        if (taken.way == jobs::OrderTaken::Way::memberTurn) {
            coreLog(QStringLiteral("runPendingTalkJob: job ") + job + QStringLiteral(" from ") +
                    sender + QStringLiteral(" ran as its account's turn in room ") + order.thread +
                    (taken.ok ? QString() : QStringLiteral(" without an answer")));
            native_.talkSubmitResult(QString::fromStdString(jobs::takenResult(job, taken).dump()));
            co_await refreshTalk();
            co_return;
        }
        // One of the account's own devices: the channel's command, as this device's user.
        const QString model = jobs::readDispatchModel(talk_.talkRoot);
        const QString prefix = jobs::anthropicModelPrefixSh(model);
        if (!model.isEmpty() && prefix.isEmpty())
            coreLog(QStringLiteral("runPendingTalkJob: dispatch model is not a plain model name; "
                                   "job ") +
                    job + QStringLiteral(" runs without it"));
        auto runShellTask = jobs::runShell(prefix + order.command, opt_.jobLimits);
        const jobs::Outcome outcome = co_await std::move(runShellTask);
        if (!outcome.started) {
            coreLog(QStringLiteral("runPendingTalkJob error: ") + outcome.error);
            co_return;
        }
        if (outcome.timedOut)
            coreLog(QStringLiteral("runPendingTalkJob: job %1 stopped at its time limit of %2 s")
                        .arg(job)
                        .arg(std::chrono::duration_cast<std::chrono::seconds>(opt_.jobLimits.time)
                                 .count()));
        native_.talkSubmitResult(QString::fromStdString(jobs::result(job, outcome).dump()));
        co_await refreshTalk();
    } catch (const std::exception& e) {
        coreLog(QStringLiteral("runPendingTalkJob error: ") + QString::fromUtf8(e.what()));
    }
}

// ---- shares

QCoro::Task<> MacosAppState::refreshShares() {
    try {
        const Json answer = talkCall(native_.shareList());
        if (jf::isTrue(answer, "ok")) {
            QList<sc::ShareFolder> list;
            for (const auto& s : jf::list(answer, "shares"))
                list.append(sc::ShareFolder::fromJson(s));
            sharesW().shares = std::move(list);
        }
    } catch (const std::exception& e) {
        // The list stays as it was; the next refresh tries again.
        stepFailed(QStringLiteral("refreshShares"), e);
    }
    notify();
    co_return;
}

QCoro::Task<> MacosAppState::registerShare(QString name, QString path, QString scope,
                                           QString origin, QString user, QString pass) {
    Q_UNUSED(name);
    Q_UNUSED(scope);
    Json req;
    req["path"] = jf::toStd(path);
    req["peers"] = "account";
    req["listen"] = "";
    req["user"] = jf::toStd(user);
    req["pass"] = jf::toStd(pass);
    req["origin"] = jf::toStd(origin);
    const Json answer = talkCall(native_.shareRegister(QString::fromStdString(req.dump())));
    if (!jf::isTrue(answer, "ok")) {
        auto err = answer.find("error");
        throw sc::ShareRegisterException{err != answer.end() && err->is_string()
                                             ? jf::toQString(*err)
                                             : QStringLiteral("unknown")};
    }
    co_await refreshShares();
}

QCoro::Task<> MacosAppState::removeShare(QString path) {
    Json req;
    req["path"] = jf::toStd(path);
    const Json answer = talkCall(native_.shareRemove(QString::fromStdString(req.dump())));
    if (!jf::isTrue(answer, "ok"))
        throw std::runtime_error(("share_remove failed: " + refusal(answer)).toStdString());
    co_await refreshShares();
}

QCoro::Task<> MacosAppState::pushFolderAcl() {
    auto& store = folderAcl_;
    auto& rooms = roomShares_;
    store.load();
    QStringList addrs, pairs;
    for (const auto& g : devices_.myGrants) {
        if (g.granteeIpv4 == u"0.0.0.0") continue;
        addrs.append(g.granteeIpv4);
        if (g.granteeAccountId == 0) continue;
        pairs.append(g.granteeIpv4 + u'=' + QString::number(g.granteeAccountId));
    }
    // The shares' bounds follow the store and the room shares (their revisions) and the
    // options, which do not change while the state lives.
    const QString sig = addrs.join(u',') + u'|' + pairs.join(u',') + QStringLiteral("|rev") +
                        QString::number(store.revision()) + QStringLiteral("|room") +
                        QString::number(rooms.revision());
    if (sig == tick_.lastFolderAclSig) co_return;
    tick_.lastFolderAclSig = sig;
    try {
        const Json msg = folderAccessMessage(devices_.myGrants, store, rooms, opt_.guestShares);
        native_.talkSetFolderAcl(QString::fromStdString(msg.dump()));
    } catch (const std::exception& e) {
        // Not handed over: the next push sends it again.
        tick_.lastFolderAclSig.clear();
        stepFailed(QStringLiteral("pushFolderAcl"), e);
    }
}

}  // namespace vq::app
