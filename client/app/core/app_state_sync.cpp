// The synchronisation tick, every 10 s once the device is registered:
//
//   1. not registered: nothing
//   2. presence (without waiting)
//   A. re-registration when the candidates, grade or relay role changed
//   B. the device list: overlay address, guest capabilities, relay allowlist, share
//      grants and folder access, the chat room service, the room-channel address, peers
//   C. the relay pool → the daemon's relay candidates   (without waiting)
//   D. the relay-serving proof                          (without waiting)
//   then the room channel, one pending room job and the shares.
//
// A, B, C and D are guarded: an error ends that group and the tick goes on. A and B run
// one pass at a time, so an older peer list can never land after a newer one; asking
// for a tick while one runs gets one follow-up pass, shared by everyone who asked
// meanwhile. The presence and C with D run in lanes of their own, each one pass at a
// time: every request to the server has a deadline, and while one of them waits for a
// slow server the others go on (the heartbeat beats while a device list trickles in,
// and a held relay report delays no peer update). The room-channel steps run outside
// all that, so a long room job holds up nothing but its own tick.
#include <QTcpSocket>

#include <algorithm>
#include <stdexcept>

#include <qcoro/qcorosignal.h>

#include "core/app_state.h"
#include "core/app_texts.h"
#include "core/device_sync.h"
#include "core/method_channel.h"
#include "core/peer_record_check.h"
#include "core/registration.h"
#include "ffi/mesh_core_isolate.h"
#include "util/json_fields.h"
#include "util/overlay_address.h"

namespace vq::app {

namespace jf = vq::app::json;
namespace sc = vq::app::service_client;
namespace co = vq::app::coordinator;
namespace reg = vq::app::registration;

namespace {

// Ends group B without touching what the daemon and the screens have.
struct SkipGroup : std::runtime_error {
    SkipGroup() : std::runtime_error("the device list could not be fetched") {}
};

}  // namespace

void MacosAppState::startPeerSync() {
    if (!syncTimer_ || !syncTimer_->isActive())
        syncTimer_ = time_.every(opt_.tickInterval.count(), this, [this] { detach(syncTick()); });
    detach(syncTick());
}

bool MacosAppState::syncTimerActive() const {
    return syncTimer_ && syncTimer_->isActive();
}

QCoro::Task<> MacosAppState::syncPeersNow() {
    co_await syncTick();
}

void MacosAppState::initNetworkWatch() {
    // The channel outlives any one state: a handler whose state is gone does nothing.
    QPointer<MacosAppState> self(this);
    MethodChannel::named(QLatin1String(kNetChannel))
        .setHandler(QStringLiteral("networkChanged"), [self](const QVariant&) {
            if (!self) return QVariant();
            coreLog(QStringLiteral("network path changed → forcing roaming recovery"));
            self->detach([](sc::ServiceClient& daemon) -> QCoro::Task<> {
                co_await daemon.networkChanged();
            }(self->daemon_));
            self->detach(self->syncTick());
            return QVariant();
        });
}

QCoro::Task<> MacosAppState::syncTick() {
    reportPresence();
    const bool registered = co_await syncSection();
    if (!registered) co_return;
    // Not guarded step by step: an error here ends the tick; the next one starts afresh.
    try {
        co_await refreshTalk();
        co_await runPendingTalkJob();
        co_await refreshShares();
    } catch (const std::exception& e) {
        stepFailed(QStringLiteral("tick room channel"), e);
    }
}

QCoro::Task<bool> MacosAppState::syncSection() {
    if (sectionRunning_) {
        followUpWanted_ = true;
        const quint64 mine = sectionsStarted_ + 1;
        while (sectionsDone_ < mine) co_await waitAny(&progress_, std::chrono::hours(24));
        co_return lastSectionRan_;
    }
    sectionRunning_ = true;
    do {
        followUpWanted_ = false;
        ++sectionsStarted_;
        lastSectionRan_ = registration_.vid && registration_.accountId;
        if (lastSectionRan_) co_await syncSteps();
        ++sectionsDone_;
        emit progress_.fired();
    } while (followUpWanted_);
    sectionRunning_ = false;
    const bool ran = lastSectionRan_;
    if (tasks_.pending() == 0) emit progress_.fired();
    co_return ran;
}

void MacosAppState::runInLane(Lane& lane, std::function<QCoro::Task<>()> pass) {
    if (lane.running) {
        lane.next = std::move(pass);
        return;
    }
    lane.running = true;
    detach([](MacosAppState& self, Lane& l, std::function<QCoro::Task<>()> p) -> QCoro::Task<> {
        while (p) {
            // Each pass guards its own steps: what comes here escaped them, and the lane
            // must still run the next pass.
            try {
                auto task = p();
                co_await std::move(task);
            } catch (const std::exception& e) {
                self.stepFailed(l.name, e);
            } catch (...) {
                self.stepFailed(l.name, std::runtime_error("unknown failure"));
            }
            p = std::exchange(l.next, {});
        }
        l.running = false;
    }(*this, lane, std::move(pass)));
}

void MacosAppState::reportPresence() {
    if (!registration_.vid || !registration_.accountId) return;
    const qint64 myVid = *registration_.vid;
    runInLane(presenceLane_, [this, myVid]() -> QCoro::Task<> {
        // Whether this device serves as the AI host when the beat goes, not when asked.
        return [](co::CoordinatorClient& coordinator, ChatSync* chat, qint64 v) -> QCoro::Task<> {
            co_await coordinator.reportPresence(chat && chat->servesAsAiHost(), v);
        }(coordinator_, chat_, myVid);
    });
}

QCoro::Task<> MacosAppState::syncSteps() {
    const qint64 myVid = *registration_.vid, account = *registration_.accountId;

    // A: re-register when what the device announces changed. Without the daemon's
    // information there is nothing to announce (an empty key would replace the real one).
    try {
        const auto wg = co_await wgInfoNow();
        if (wg) {
            const QString sig = reg::signature(reg::candidateRecords(wg->candidates),
                                               wg->reachabilityGrade, tunnel_.shareAsExitNode);
            if (!tick_.registeredWithWg || tick_.lastRegSignature != sig) {
                auto registerInWorkerTask = registerInWorker(buildRegisterRequest(wg, myVid));
                const Json answer = co_await std::move(registerInWorkerTask);
                if (reg::readAnswer(answer).ok) {
                    tick_.registeredWithWg = true;
                    tick_.lastRegSignature = sig;
                }
            }
        }
    } catch (const std::exception& e) {
        stepFailed(QStringLiteral("tick re-registration"), e);
    }

    try {
        co_await syncDevicesAndPeers(myVid, account);
    } catch (const std::exception& e) {
        stepFailed(QStringLiteral("tick devices and peers"), e);
    }

    runInLane(relayLane_, [this, myVid, account] { return syncRelays(myVid, account); });
}

QCoro::Task<> MacosAppState::syncRelays(qint64 myVid, qint64 account) {
    // C: relay candidates; a failed fetch keeps the daemon's current list.
    try {
        const auto relays = co_await coordinator_.fetchRelayPool(account, myVid);
        if (relays) (void)co_await daemon_.setRelayCandidates(*relays);
    } catch (const std::exception& e) {
        stepFailed(QStringLiteral("tick relay candidates"), e);
    }

    try {
        co_await syncRelayProof(myVid, account);
    } catch (const std::exception& e) {
        stepFailed(QStringLiteral("tick relay-serving proof"), e);
    }
}

QCoro::Task<> MacosAppState::syncDevicesAndPeers(qint64 myVid, qint64 account) {
    const QList<co::RemoteDevice> all = co_await fetchDeviceList(account);
    const device_sync::SplitDevices split = device_sync::splitDevices(all, myVid);
    devicesW().selfDevice = split.self;
    adoptOwnAddress(split.self);
    co_await applyGrants(split.self, all, account);
    updateTalkListen(all);
    co_await sendPeers(split.others);
}

QCoro::Task<QList<co::RemoteDevice>> MacosAppState::fetchDeviceList(qint64 account) {
    // A failed fetch is not an empty account: the daemon keeps its peers, guests and
    // grants until the server answers again.
    const auto fetched = co_await coordinator_.fetchDevices(account);
    if (!fetched) {
        // A slow or oversized answer is told; other failures (the server unreachable, a
        // refusal) leave what the user was told as it was.
        if (fetched.error().kind == co::FailureKind::TimedOut)
            setDeviceListError(DeviceListError::tooSlow);
        else if (fetched.error().kind == co::FailureKind::TooLarge)
            setDeviceListError(DeviceListError::tooLarge);
        throw SkipGroup{};
    }
    setDeviceListError(std::nullopt);
    // A list the daemon could not take is not applied at all, and the user is told.
    const std::optional<qint64> over =
        fetched->size() > kMaxDevices ? std::optional<qint64>(fetched->size()) : std::nullopt;
    if (over != devices_.tooManyDevices) {
        devicesW().tooManyDevices = over;
        if (over)
            coreLog(QStringLiteral("device list of %1 devices passes the %2 this device "
                                   "takes — peers not updated")
                        .arg(*over)
                        .arg(kMaxDevices));
        notify();
    }
    if (over) throw SkipGroup{};
    co_return *fetched;
}

void MacosAppState::adoptOwnAddress(const std::optional<co::RemoteDevice>& self) {
    QString listed = self ? self->ipv4 : QString();
    if (!listed.isEmpty() && listed != tunnel_.myOverlayIpv4) {
        if (const QString why = ownAddressRefusal(listed); !why.isEmpty()) {
            logOnce(QStringLiteral("own"),
                    {QStringLiteral("own overlay address from the server left out: ") + why});
            listed.clear();
        } else {
            logOnce(QStringLiteral("own"), {});
        }
    }
    if (!listed.isEmpty() && listed != tunnel_.myOverlayIpv4) {
        tunnelW().myOverlayIpv4 = listed;
        if (tunnel_.tunnelState == TunnelState::active) detach(ensureTunnelStarted(false));
    }
}

QCoro::Task<> MacosAppState::applyGrants(std::optional<co::RemoteDevice> self,
                                         QList<co::RemoteDevice> all, qint64 account) {
    const QList<co::DeviceShareGrant> grants = self ? self->shares : QList<co::DeviceShareGrant>();
    device_sync::GuestCaps guests = device_sync::guestCapsOf(grants);
    devicesW().guestAddrs = guests.aiGuests;
    if (guests.signature != tick_.lastCapsSig)
        detach(sendGuestCaps(std::move(guests.caps), guests.signature));

    detach([](sc::ServiceClient& daemon, sc::RelayAllowlist allow) -> QCoro::Task<> {
        co_await daemon.setRelayAllowlist(allow);
    }(daemon_, co::relayAllowlistFromDevices(all)));

    devicesW().myGrants = grants;
    if (chat_) chat_->refreshRoomShareAccounts();
    detach(pushFolderAcl());
    if (chat_) {
        co_await chat_->bindAccount(account);
        detach(chat_->ensureServerForOverlay(tunnel_.myOverlayIpv4));
    }
}

void MacosAppState::updateTalkListen(const QList<co::RemoteDevice>& devices) {
    if (!talk_.talkRoot || !registration_.vid) return;
    try {
        Json listen;
        listen["listen"] =
            jf::toStd(u'[' + ulaForVid(*registration_.vid) + QStringLiteral("]:9101"));
        // The room channel names a peer by the device the account's list gives its address,
        // never by the name the peer itself sends.
        // Whether it is one of the account's own devices tells the channel who may have
        // this device's orders and whose jobs keep ids and an allowance apart.
        Json named = Json::array();
        for (const co::RemoteDevice& d : devices)
            if (d.virtualId != 0 && !d.deviceName.isEmpty())
                named.push_back({{"addr", jf::toStd(ulaForVid(d.virtualId))},
                                 {"name", jf::toStd(d.deviceName)},
                                 {"own", !d.sharedFromAccount.has_value()},
                                 {"account", d.sharedFromAccount.value_or(0)}});
        listen["devices"] = std::move(named);
        if (chat_) {
            Json rooms = Json::object();
            const QMap<QString, QList<qint64>> bots = chat_->talkRoomBots();
            for (auto it = bots.cbegin(); it != bots.cend(); ++it) {
                Json addrs = Json::array();
                for (const qint64 vid : it.value())
                    if (const QString ula = ulaForVid(vid); !ula.isEmpty())
                        addrs.push_back(jf::toStd(ula));
                rooms[jf::toStd(it.key())] = std::move(addrs);
            }
            listen["rooms"] = std::move(rooms);
            // One allowance per account: the channel judges another account's jobs
            // against what it used here beside them, and tells what it holds of it.
            Json allowances = Json::array();
            for (const ChatSync::AccountAllowance& a : chat_->accountAllowances())
                allowances.push_back(
                    {{"account", a.account}, {"used", a.used}, {"allowance", a.allowance}});
            listen["allowances"] = std::move(allowances);
        }
        const QByteArray said =
            native_.talkUpdateListen(QString::fromStdString(listen.dump())).toUtf8();
        // An answer without what the channel holds (an older library's) counts nothing.
        const Json answer = Json::parse(said.begin(), said.end(), nullptr, false);
        if (const auto held = answer.is_object() ? answer.find("held") : answer.end();
            chat_ && answer.is_object() && held != answer.end() && held->is_object()) {
            QMap<qint64, qint64> byAccount;
            for (const auto& [account, bytes] : held->items()) {
                bool ok = false;
                const qint64 id = QString::fromStdString(account).toLongLong(&ok);
                if (ok && bytes.is_number_integer()) byAccount.insert(id, bytes.get<qint64>());
            }
            chat_->noteChannelHeld(byAccount);
        }
    } catch (const std::exception& e) {
        stepFailed(QStringLiteral("tick room-channel address"), e);
    }
}

QCoro::Task<> MacosAppState::sendPeers(QList<co::RemoteDevice> others) {
    QList<sc::PeerConfig> peers = device_sync::peerConfigsOf(others, kLiveSecs);
    // Awaited on its own: gcc 12 mishandles temporaries inside co_await expressions.
    const QSet<quint32> server = co_await coordinationServerIpv4s();
    PeerCheckContext context;
    context.ownIpv4 = tunnel_.myOverlayIpv4;
    context.neverRouted = server;
    PeerCheckResult checked = checkPeerRecords(peers, context);
    logOnce(QStringLiteral("peers"), checked.dropped);
    peers = std::move(checked.peers);
    // A list that suddenly comes back empty is held back twice: a server hiccup must
    // not tear down working tunnels.
    if (peers.isEmpty() && tick_.lastPeerCount > 0) {
        ++tick_.emptyPeerStreak;
        if (tick_.emptyPeerStreak < 3) co_return;
    }
    tick_.emptyPeerStreak = 0;
    devicesW().devices = others;
    devicesW().devicesLoaded = true;
    if (chat_) detach(chat_->syncAccountHost());
    auto sent = co_await daemon_.setPeers(peers);
    if (!sent) throw std::runtime_error(sent.error().message.toStdString());
    tick_.lastPeerCount = int(peers.size());
    notify();
}

void MacosAppState::logOnce(const QString& topic, const QStringList& lines) {
    QStringList& told = loggedOnce_[topic];
    for (const auto& l : lines)
        if (!told.contains(l)) coreLog(l);
    told = lines;
}

void MacosAppState::setDeviceListError(std::optional<DeviceListError> e) {
    if (e == devices_.error) return;
    devicesW().error = e;
    notify();
}

QString MacosAppState::deviceListLabel() const {
    if (devices_.tooManyDevices)
        return vq::tr(texts::kTooManyDevices) + QString::number(*devices_.tooManyDevices);
    if (!devices_.error) return {};
    if (*devices_.error == DeviceListError::tooLarge)
        return vq::tr(texts::deviceListTooLarge(QString::number(co::kDevicesAnswerCap >> 20)));
    const qint64 ms = coordinator_.requestDeadline().count();
    return vq::tr(texts::serverTooSlow(ms % 1000 == 0 ? QString::number(ms / 1000)
                                                      : QString::number(double(ms) / 1000.0)));
}

QCoro::Task<> MacosAppState::sendGuestCaps(QList<sc::GuestCap> caps, QStringList sig) {
    // Recorded only once the daemon took it, so a failed send is tried again next tick.
    auto r = co_await daemon_.setGuestCaps(caps);
    if (r) tick_.lastCapsSig = sig;
}

QCoro::Task<> MacosAppState::syncRelayProof(qint64 myVid, qint64 account) {
    auto wg = co_await daemon_.getWgInfo();
    if (!wg || wg->relay443Port <= 0 || wg->relay443CertFp.isEmpty()) co_return;
    if (!coreWorker_) coreWorker_ = std::make_unique<MeshCoreIsolate>();
    Json in;
    in["identity_key_path"] = jf::toStd(identityKeyPath());
    in["account_id"] = account;
    in["virtual_id"] = myVid;
    in["cert_fp"] = jf::toStd(wg->relay443CertFp);
    in["external_port"] = wg->relay443Port;
    auto signRelayServingTask = coreWorker_->signRelayServing(QString::fromStdString(in.dump()));
    const QString answer = co_await std::move(signRelayServingTask);
    const QByteArray bytes = answer.toUtf8();
    const Json signedProof = Json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (!signedProof.is_object() || !jf::isTrue(signedProof, "ok")) co_return;
    co::RelayServingProof proof;
    proof.accountId = account;
    proof.certFp = wg->relay443CertFp;
    proof.counter = jf::integer(signedProof, "counter", 0);
    proof.externalPort = wg->relay443Port;
    proof.identityPublicKey = jf::text(signedProof, "identity_public_key");
    proof.signature = jf::text(signedProof, "signature");
    proof.virtualId = myVid;
    co_await coordinator_.reportRelayServing(proof);
}

}  // namespace vq::app
