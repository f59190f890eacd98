// Registration of the device: the restore at start, the import of an older
// installation, the registration request run in a short-lived worker, the user's
// connect and the re-enrolment when the coordination server forgot the device.
#include "core/app_state.h"

#include <QDir>
#include <QFile>
#include <QHostInfo>
#include <QtConcurrent/QtConcurrentRun>

#include <stdexcept>

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotimer.h>

#include "core/app_log.h"
#include "core/app_texts.h"
#include "core/registration.h"
#include "core/session.h"
#include "ffi/mesh_core_isolate.h"
#include "util/app_paths.h"
#include "util/json_fields.h"
#include "vq/common/files.h"

namespace vq::app {

namespace jf = vq::app::json;
namespace sc = vq::app::service_client;
namespace co = vq::app::coordinator;
namespace reg = vq::app::registration;

namespace {

const char* kOsInfo = "Linux";

}  // namespace

QString toString(RegistrationState s) {
    static const char* names[] = {"idle", "registering", "registered", "error"};
    return QStringLiteral("RegistrationState.") + QLatin1String(names[int(s)]);
}

QString toString(TunnelState s) {
    static const char* names[] = {"notStarted", "starting", "active", "error", "serviceNotRunning"};
    return QStringLiteral("TunnelState.") + QLatin1String(names[int(s)]);
}

MacosAppState::MacosAppState(AppTime& time, MacosNative& native, co::CoordinatorClient& coordinator,
                             sc::ServiceClient& daemon, FolderAclStore& folderAcl,
                             RoomShareRegistry& roomShares, Options options, QObject* parent)
    : QObject(parent),
      time_(time),
      native_(native),
      coordinator_(coordinator),
      daemon_(daemon),
      folderAcl_(folderAcl),
      roomShares_(roomShares),
      opt_(std::move(options)),
      hostname_(QHostInfo::localHostName()),
      failures_(time, [](const QString& line) { coreLog(line); }),
      tasks_(QStringLiteral("app state"), time, [](const QString& line) { coreLog(line); }) {
    if (!opt_.installer) opt_.installer = std::make_shared<ScriptHelperInstaller>();
    if (!opt_.urlOpener) opt_.urlOpener = std::make_shared<DesktopUrlOpener>();
    QObject::connect(&tasks_.ended(), &AnyOf::fired, &progress_, &AnyOf::fired);
}

MacosAppState::~MacosAppState() {
    // No new tick may start while the work in flight ends, and that work ends while every
    // member it uses is still there.
    syncTimer_.reset();
    tasks_.drain(TaskScope::kDrainLimit);
}

void MacosAppState::coreLog(const QString& text) {
    vq::app::coreLog(text);
}

void MacosAppState::setChatSync(ChatSync* chat) {
    chat_ = chat;
}

void MacosAppState::notify() {
    const unsigned groups = dirty_;
    dirty_ = 0;
    if (groups & kRegistration) emit registrationChanged();
    if (groups & kTunnel) emit tunnelChanged();
    if (groups & kDevices) emit devicesChanged();
    if (groups & kHelper) emit helperChanged();
    if (groups & kLogin) emit loginChanged();
    if (groups & kTalk) emit talkChanged();
    if (groups & kShares) emit sharesChanged();
    emit changed();
}

void MacosAppState::setRegistrationState(RegistrationState now) {
    const RegistrationState was = registration_.registrationState;
    if (was == now) return;
    registrationW().registrationState = now;
    coreLog(QStringLiteral("registration: ") + toString(was) + QStringLiteral(" → ") +
            toString(now));
}

void MacosAppState::setTunnelState(TunnelState now) {
    const TunnelState was = tunnel_.tunnelState;
    if (was == now) return;
    tunnelW().tunnelState = now;
    coreLog(QStringLiteral("tunnel: ") + toString(was) + QStringLiteral(" → ") + toString(now));
}

void MacosAppState::forgetRegistration() {
    // Who signed in, the registration's progress and its last error stay; what the
    // device was registered as goes.
    auto& r = registrationW();
    r.vid.reset();
    r.accountId.reset();
}

void MacosAppState::resetTunnel() {
    setTunnelState(TunnelState::notStarted);
    tunnelW() = Tunnel{};  // notStarted already, as the writer left it
}

void MacosAppState::resetDevices() {
    devicesW() = Devices{};
}

void MacosAppState::resetTickMemory() {
    const QString folderAclSig = tick_.lastFolderAclSig;
    tick_ = TickMemory{};
    // What the core library last got stays what it has.
    tick_.lastFolderAclSig = folderAclSig;
}

void MacosAppState::setLoggedIn(bool value) {
    if (login_.loggedIn == value) return;
    loginW().loggedIn = value;
    notify();
}

void MacosAppState::adoptRegistration(qint64 vid, std::optional<qint64> accountId) {
    auto& r = registrationW();
    r.vid = vid;
    if (accountId) r.accountId = accountId;
    setRegistrationState(RegistrationState::registered);
    notify();
}

void MacosAppState::adoptSignIn(qint64 accountId, qint64 userId, std::optional<QString> email) {
    auto& r = registrationW();
    r.accountId = accountId;
    r.userId = userId;
    r.email = std::move(email);
    notify();
}

QString MacosAppState::supportDir() const {
    return appDir();
}

QString MacosAppState::identityKeyPath() const {
    return supportDir() + u'/' + QLatin1String(reg::kIdentityKeyFile);
}

void MacosAppState::detach(QCoro::Task<> task) {
    tasks_.start(std::move(task));
}

void MacosAppState::stepFailed(const QString& step, const std::exception& e) {
    failures_.log(step + QStringLiteral(" error: ") + QString::fromUtf8(e.what()));
}

bool MacosAppState::drain(std::chrono::milliseconds limit) {
    return tasks_.drain(limit);
}

QCoro::Task<> MacosAppState::settle() {
    while (tasks_.pending() > 0 || sectionRunning_)
        co_await waitAny(&progress_, std::chrono::hours(24));
}

// ---- restore and the older installation

QCoro::Task<> MacosAppState::restoreIfRegistered() {
    try {
        co_await migrateLegacyIfNeeded();
        co_await initTalk();
        const QString dir = supportDir();
        const reg::Saved saved = reg::readRegistration(dir);
        std::optional<qint64> id = saved.virtualId;
        if (!id || *id == 0) {
            id = reg::readLegacyVirtualId(dir);
            if (id) {
                if (auto w = reg::writeRegistration(dir, *id, saved.accountId.value_or(1)); !w)
                    throw std::runtime_error(w.error().toStdString());
                coreLog(QStringLiteral("restore: migrated legacy vq_virtual_id=%1 → "
                                       "vq_registration.json")
                            .arg(*id));
            }
        }
        if (!id) co_return;
        adoptRegistration(*id, saved.accountId.value_or(1));
        if (auto s = loadSession()) {
            auto& r = registrationW();
            if (!r.userId) r.userId = s->userId;
            if (!r.email && s->email) r.email = s->email;
        }
        detach(connect());
    } catch (const std::exception& e) {
        coreLog(QStringLiteral("restoreIfRegistered error: ") + QString::fromUtf8(e.what()));
    }
}

QCoro::Task<> MacosAppState::migrateLegacyIfNeeded() {
    const QString dir = supportDir();
    if (dir.isEmpty() || QFile::exists(identityKeyPath())) co_return;
    auto files = co_await daemon_.migrateLegacy();
    if (!files || files->isEmpty()) co_return;
    if (!ensureAppDir()) co_return;
    int carried = 0;
    for (const auto& f : *files) {
        // The daemon names the files; none of them may land outside the directory.
        const auto target = reg::pathInside(dir, f.path);
        if (!target) {
            coreLog(QStringLiteral("migrate_legacy: refused path ") + f.path);
            continue;
        }
        const auto bytes = reg::decodeHexPairs(f.hex);
        if (!bytes) co_return;  // a damaged hand-over ends the import, as any error does
        if (!QDir().mkpath(QFileInfo(*target).path())) co_return;
        if (!vq::write_file_atomic(target->toStdString(), bytes->toStdString(), 0600)) co_return;
        ++carried;
    }
    coreLog(
        QStringLiteral("migrate_legacy: %1 file(s) carried over from the sudo era").arg(carried));
}

// ---- registration

QCoro::Task<std::optional<sc::WgInfo>> MacosAppState::wgInfoNow() {
    auto wg = co_await daemon_.getWgInfo();
    if (!wg) co_return std::nullopt;
    co_return *wg;
}

MacosAppState::Json MacosAppState::buildRegisterRequest(const std::optional<sc::WgInfo>& wg,
                                                        std::optional<qint64> update) const {
    reg::RequestInput in;
    in.identityKeyPath = identityKeyPath();
    in.endpoint = coordinatorOrigin();
    in.accountId = registration_.accountId.value_or(0);
    in.ownerRef = registration_.userId.value_or(0);
    if (wg) {
        in.candidates = wg->candidates;
        in.reachabilityGrade = wg->reachabilityGrade;
        in.wgPublicKey = wg->wgPublicKey;
    }
    in.relayRole = tunnel_.shareAsExitNode;
    in.updateVirtualId = update;
    return reg::buildRequest(in);
}

QCoro::Task<MacosAppState::Json> MacosAppState::registerInWorker(Json request) {
    // Only texts cross: the worker opens its own binding to the library.
    const QString text = QString::fromStdString(request.dump());
    QFuture<std::pair<bool, QString>> f = QtConcurrent::run([text]() -> std::pair<bool, QString> {
        try {
            auto n = MacosNative::load();
            return {true, n->registerDevice(text)};
        } catch (const std::exception& e) {
            return {false, QString::fromUtf8(e.what())};
        }
    });
    const auto [ran, answer] = co_await f;
    if (!ran) throw std::runtime_error(answer.toStdString());
    const QByteArray bytes = answer.toUtf8();
    Json j = Json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (!j.is_object()) throw std::runtime_error("registration answer is not a JSON object");
    co_return j;
}

QCoro::Task<> MacosAppState::registerDevice() {
    setRegistrationState(RegistrationState::registering);
    registrationW().errorMessage.reset();
    notify();
    try {
        if (!ensureAppDir()) throw std::runtime_error("no application directory");
        const auto wg = co_await wgInfoNow();
        auto registerInWorkerTask = registerInWorker(buildRegisterRequest(wg, registration_.vid));
        const Json answer = co_await std::move(registerInWorkerTask);
        const reg::Answer read = reg::readAnswer(answer);
        if (!read.ok) {
            setRegistrationState(RegistrationState::error);
            // The library's own words, else "unknown error".
            registrationW().errorMessage = read.error.value_or(QStringLiteral("unknown error"));
            notify();
            co_return;
        }
        if (!read.virtualId) throw std::runtime_error("registration answer has no virtual_id");
        if (*read.virtualId == 0) {
            setRegistrationState(RegistrationState::error);
            registrationW().errorMessage = vq::tr(texts::kAlreadyRegistered);
            notify();
            co_return;
        }
        if (!read.accountId) throw std::runtime_error("registration answer has no account_id");
        setRegistrationState(RegistrationState::registered);
        auto& r = registrationW();
        r.vid = *read.virtualId;
        r.accountId = *read.accountId;
        if (wg) {
            tick_.registeredWithWg = true;
            // The candidates alone: the tick's signature is longer, so it registers once
            // more with the grade and relay role.
            tick_.lastRegSignature =
                QString::fromStdString(reg::candidateRecords(wg->candidates).dump());
        }
        if (auto w = reg::writeRegistration(supportDir(), *r.vid, *r.accountId); !w)
            throw std::runtime_error(w.error().toStdString());
        notify();
        co_await ensureTunnelStarted(false);
        startAfterRegistration();
    } catch (const std::exception& e) {
        setRegistrationState(RegistrationState::error);
        registrationW().errorMessage = QString::fromUtf8(e.what());
        notify();
    }
}

void MacosAppState::startAfterRegistration() {
    if (registration_.vid)
        detach([](co::CoordinatorClient& coordinator, QString host, qint64 v) -> QCoro::Task<> {
            // The call keeps references to its texts: they live here until it ends.
            const QString os = QString::fromLatin1(kOsInfo);
            auto updating = coordinator.updateDeviceMetadata(host, os, v);
            co_await std::move(updating);
        }(coordinator_, hostname_, *registration_.vid));
    startPeerSync();
}

QCoro::Task<bool> MacosAppState::coordinatorKnowsUs() {
    if (!registration_.vid || !registration_.accountId) co_return true;
    const qint64 me = *registration_.vid;
    const auto list = co_await coordinator_.fetchDevices(*registration_.accountId);
    if (!list) co_return true;
    for (const auto& d : *list)
        if (d.virtualId == me) co_return true;
    co_return false;
}

QCoro::Task<> MacosAppState::connect() {
    if (registration_.registrationState != RegistrationState::registered || !registration_.vid) {
        co_await registerDevice();
        co_return;
    }
    const bool known = co_await coordinatorKnowsUs();
    if (!known) {
        coreLog(QStringLiteral("connect: vid %1가 /v1/devices에 없음 → fresh re-enroll")
                    .arg(*registration_.vid));
        co_await reenrollFresh();
        co_return;
    }
    co_await ensureTunnelStarted(true);
    startAfterRegistration();
}

QCoro::Task<> MacosAppState::reenrollFresh() {
    (void)co_await daemon_.stopTunnel();
    setTunnelState(TunnelState::notStarted);
    auto& t = tunnelW();
    t.tunnelAddress.reset();
    t.myOverlayIpv4.clear();
    registrationW().vid.reset();
    tick_.registeredWithWg = false;
    tick_.lastRegSignature.reset();
    const QString dir = supportDir();
    QFile::remove(dir + u'/' + QLatin1String(reg::kRegistrationFile));
    QFile::remove(dir + u'/' + QLatin1String(reg::kLegacyVidFile));
    setRegistrationState(RegistrationState::idle);
    notify();
    co_await registerDevice();
}

QString MacosAppState::statusLabel() const {
    switch (registration_.registrationState) {
        case RegistrationState::idle:
            return vq::tr(texts::kNotRegistered);
        case RegistrationState::registering:
            return vq::tr(texts::kRegistering);
        case RegistrationState::registered:
            return vq::tr(texts::kConnected);
        case RegistrationState::error:
            return vq::tr(texts::kErrorPrefix) +
                   registration_.errorMessage.value_or(vq::tr(texts::kUnknown));
    }
    return {};
}

}  // namespace vq::app
