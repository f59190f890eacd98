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

MacosAppState::Options& pendingOptions() {
    static MacosAppState::Options o;
    return o;
}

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

MacosAppState& MacosAppState::instance() {
    static MacosAppState* state = new MacosAppState(pendingOptions());
    return *state;
}

void MacosAppState::configure(Options options) {
    pendingOptions() = std::move(options);
}

MacosAppState::MacosAppState(Options options, QObject* parent)
    : QObject(parent), native(MacosNative::load()), opt_(std::move(options)) {
    if (!opt_.installer) opt_.installer = std::make_shared<ScriptHelperInstaller>();
    if (!opt_.urlOpener) opt_.urlOpener = std::make_shared<DesktopUrlOpener>();
    if (!opt_.sleep) opt_.sleep = [](std::chrono::milliseconds d) { return QCoro::sleepFor(d); };
    hostname = QHostInfo::localHostName();
}

MacosAppState::~MacosAppState() = default;

void MacosAppState::coreLog(const QString& text) {
    vq::app::coreLog(text);
}

void MacosAppState::setLoggedIn(bool value) {
    if (loggedIn == value) return;
    loggedIn = value;
    notify();
}

QString MacosAppState::supportDir() const {
    return appDir();
}

QString MacosAppState::identityKeyPath() const {
    return supportDir() + u'/' + QLatin1String(reg::kIdentityKeyFile);
}

void MacosAppState::detach(QCoro::Task<> task) {
    ++pending_;
    // The wrapper owns the task; the coroutine frame keeps both alive until it ends.
    [](MacosAppState* self, QCoro::Task<> t) -> QCoro::Task<> {
        try {
            co_await std::move(t);
        } catch (...) {
            // Work started without waiting has nobody to report to.
        }
        if (--self->pending_ == 0 && !self->sectionRunning_) emit self->progress_.fired();
    }(this, std::move(task));
}

QCoro::Task<> MacosAppState::settle() {
    while (pending_ > 0 || sectionRunning_) co_await waitAny(&progress_, std::chrono::hours(24));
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
                QString error;
                if (!reg::writeRegistration(dir, *id, saved.accountId.value_or(1), &error))
                    throw std::runtime_error(error.toStdString());
                coreLog(QStringLiteral("restore: migrated legacy vq_virtual_id=%1 → "
                                       "vq_registration.json")
                            .arg(*id));
            }
        }
        if (!id) co_return;
        vid = id;
        accountId = saved.accountId.value_or(1);
        registrationState = RegistrationState::registered;
        notify();
        if (auto s = loadSession()) {
            if (!userId) userId = s->userId;
            if (!email && s->email) email = s->email;
        }
        detach(connect());
    } catch (const std::exception& e) {
        coreLog(QStringLiteral("restoreIfRegistered error: ") + QString::fromUtf8(e.what()));
    }
}

QCoro::Task<> MacosAppState::migrateLegacyIfNeeded() {
    const QString dir = supportDir();
    if (dir.isEmpty() || QFile::exists(identityKeyPath())) co_return;
    auto files = co_await sc::migrateLegacy();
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
    auto wg = co_await sc::getWgInfo();
    if (!wg) co_return std::nullopt;
    co_return *wg;
}

MacosAppState::Json MacosAppState::buildRegisterRequest(const std::optional<sc::WgInfo>& wg,
                                                        std::optional<qint64> update) const {
    reg::RequestInput in;
    in.identityKeyPath = identityKeyPath();
    in.endpoint = coordinatorOrigin();
    in.accountId = accountId.value_or(0);
    in.ownerRef = userId.value_or(0);
    if (wg) {
        in.candidates = wg->candidates;
        in.reachabilityGrade = wg->reachabilityGrade;
        in.wgPublicKey = wg->wgPublicKey;
    }
    in.relayRole = shareAsExitNode;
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
    registrationState = RegistrationState::registering;
    errorMessage.reset();
    notify();
    try {
        if (!ensureAppDir()) throw std::runtime_error("no application directory");
        const auto wg = co_await wgInfoNow();
        const Json answer = co_await registerInWorker(buildRegisterRequest(wg, vid));
        if (!jf::isTrue(answer, "ok")) {
            registrationState = RegistrationState::error;
            const auto err = answer.find("error");
            errorMessage = err != answer.end() && err->is_string()
                               ? jf::toQString(*err)
                               : QStringLiteral("unknown error");
            notify();
            co_return;
        }
        const Json* newVid = jf::member(answer, "virtual_id");
        const Json* newAccount = jf::member(answer, "account_id");
        if (!newVid || !newVid->is_number_integer())
            throw std::runtime_error("registration answer has no virtual_id");
        if (newVid->get<qint64>() == 0) {
            registrationState = RegistrationState::error;
            errorMessage = vq::tr(texts::kAlreadyRegistered);
            notify();
            co_return;
        }
        if (!newAccount || !newAccount->is_number_integer())
            throw std::runtime_error("registration answer has no account_id");
        registrationState = RegistrationState::registered;
        vid = newVid->get<qint64>();
        accountId = newAccount->get<qint64>();
        if (wg) {
            registeredWithWg = true;
            // The candidates alone: the tick's signature is longer, so it registers once
            // more with the grade and relay role.
            lastRegSignature = QString::fromStdString(reg::candidateRecords(wg->candidates).dump());
        }
        QString error;
        if (!reg::writeRegistration(supportDir(), *vid, *accountId, &error))
            throw std::runtime_error(error.toStdString());
        notify();
        co_await ensureTunnelStarted(false);
        startAfterRegistration();
    } catch (const std::exception& e) {
        registrationState = RegistrationState::error;
        errorMessage = QString::fromUtf8(e.what());
        notify();
    }
}

void MacosAppState::startAfterRegistration() {
    if (vid)
        detach([](QString host, qint64 v) -> QCoro::Task<> {
            co_await co::updateDeviceMetadata(host, QString::fromLatin1(kOsInfo), v);
        }(hostname, *vid));
    startPeerSync();
}

QCoro::Task<bool> MacosAppState::coordinatorKnowsUs() {
    if (!vid || !accountId) co_return true;
    const qint64 me = *vid;
    const auto list = co_await co::fetchDevices(*accountId);
    if (!list) co_return true;
    for (const auto& d : *list)
        if (d.virtualId == me) co_return true;
    co_return false;
}

QCoro::Task<> MacosAppState::connect() {
    if (registrationState != RegistrationState::registered || !vid) {
        co_await registerDevice();
        co_return;
    }
    const bool known = co_await coordinatorKnowsUs();
    if (!known) {
        coreLog(QStringLiteral("connect: vid %1가 /v1/devices에 없음 → fresh re-enroll").arg(*vid));
        co_await reenrollFresh();
        co_return;
    }
    co_await ensureTunnelStarted(true);
    startAfterRegistration();
}

QCoro::Task<> MacosAppState::reenrollFresh() {
    (void)co_await sc::stopTunnel();
    tunnelState = TunnelState::notStarted;
    tunnelAddress.reset();
    vid.reset();
    myOverlayIpv4.clear();
    registeredWithWg = false;
    lastRegSignature.reset();
    const QString dir = supportDir();
    QFile::remove(dir + u'/' + QLatin1String(reg::kRegistrationFile));
    QFile::remove(dir + u'/' + QLatin1String(reg::kLegacyVidFile));
    registrationState = RegistrationState::idle;
    notify();
    co_await registerDevice();
}

QString MacosAppState::statusLabel() const {
    switch (registrationState) {
        case RegistrationState::idle:
            return vq::tr(texts::kNotRegistered);
        case RegistrationState::registering:
            return vq::tr(texts::kRegistering);
        case RegistrationState::registered:
            return vq::tr(texts::kConnected);
        case RegistrationState::error:
            return vq::tr(texts::kErrorPrefix) + errorMessage.value_or(vq::tr(texts::kUnknown));
    }
    return {};
}

}  // namespace vq::app
