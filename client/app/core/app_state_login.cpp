// The browser sign-in: the provider's page in the browser, its answer through the
// corvane://oauth/done link, the one-time code traded for a session token, then the
// device's registration under the signed-in account. Signing in to another account than
// the one this device is registered with archives the old identity and brings back the
// new account's one, when this computer had it before.
//
// A cancel can come at any await; loginCancelled is looked at after each long step.
#include <QFile>

#include "auth/identity_vault.h"
#include "auth/login_texts.h"
#include "core/app_log.h"
#include "core/app_state.h"
#include "core/registration.h"
#include "core/session.h"
#include "util/app_paths.h"
#include "util/json_fields.h"

namespace vq::app {

namespace jf = vq::app::json;
namespace sc = vq::app::service_client;
namespace co = vq::app::coordinator;
namespace reg = vq::app::registration;
namespace lt = vq::login_texts;

namespace {

// A failure the login window shows as "Exception: " + its text.
[[noreturn]] void fail(const QString& text) {
    throw std::runtime_error(text.toStdString());
}

}  // namespace

QCoro::Task<> MacosAppState::socialLogin(QString provider, std::optional<OidcDoneResult> resumed) {
    registrationState = RegistrationState::registering;
    errorMessage.reset();
    loginCancelled = false;
    loginStatus = vq::tr(lt::kSignInInBrowser);
    notify();
    try {
        co_await migrateLegacyIfNeeded();
        OidcDoneResult result;
        if (resumed) {
            result = *resumed;
        } else {
            const co::OidcConfig config = co_await co::fetchOidcConfig();
            if (config.error) fail(vq::tr(lt::loginServerUnreachable(*config.error)));
            if (config.loginBase.isEmpty() || !config.providers.contains(provider))
                fail(vq::tr(lt::notAvailableFor(provider)));
            const QUrl address = OidcDeepLink::begin(config.loginBase, provider);
            if (!opt_.urlOpener->open(address)) fail(vq::tr(lt::kNoBrowser));
            result = co_await OidcDeepLink::wait();
        }
        co_await finishSignIn(std::move(result));
    } catch (const OidcLoginCancelled&) {
        throw;
    } catch (const std::exception& e) {
        if (loginCancelled) throw OidcLoginCancelled();
        registrationState = RegistrationState::error;
        errorMessage = QString::fromUtf8(e.what());
        loginStatus.reset();
        notify();
        throw;
    }
}

QCoro::Task<> MacosAppState::finishSignIn(OidcDoneResult result) {
    loginStatus = vq::tr(login_texts::kSigningIn);
    notify();
    if (loginCancelled) throw OidcLoginCancelled();

    // The link only says who signed in; with a code the server confirms it and gives the
    // session token. A server that hands out no code leaves the token empty.
    QString sessionToken;
    if (!result.code.isEmpty()) {
        const auto grant = co_await co::exchangeSignInCode(result.code);
        if (loginCancelled) throw OidcLoginCancelled();
        if (!grant) fail(vq::tr(lt::kCodeRefused));
        sessionToken = grant->sessionToken;
        result.accountId = grant->accountId;
        result.userId = grant->userId;
        if (!grant->email.isEmpty()) result.email = grant->email;
        co::setCoordinatorSessionToken(sessionToken);
    }

    const std::optional<qint64> previous = cachedAccountId();
    if (previous && *previous != result.accountId) {
        co_await wipeLocalIdentity(*previous);
        // A restored identity is already registered under its id: the registration
        // below must name that id, or the server takes it for a second enrolment.
        if (restoreIdentityFor(result.accountId)) {
            const auto saved = reg::readRegistration(supportDir()).virtualId;
            if (saved && *saved != 0) vid = saved;
        }
    }

    accountId = result.accountId;
    userId = result.userId;
    loginStatus = vq::tr(lt::kRegisteringDevice);
    notify();

    const auto wg = co_await wgInfoNow();
    const Json request = buildRegisterRequest(wg, vid);
    if (loginCancelled) throw OidcLoginCancelled();

    if (!ensureAppDir()) fail(QStringLiteral("no application directory"));
    const Json answer = co_await registerInWorker(request);
    const Json* newVid = jf::member(answer, "virtual_id");
    if (!jf::isTrue(answer, "ok") || !newVid || !newVid->is_number_integer() ||
        newVid->get<qint64>() == 0) {
        const Json* err = jf::member(answer, "error");
        if (err && err->is_string()) fail(jf::toQString(*err));
        const Json* status = jf::member(answer, "status");
        if (status && status->is_string() && status->get<std::string>() == "rejected")
            fail(QStringLiteral("mapper rejected this device enrollment"));
        fail(QStringLiteral("device enrollment failed"));
    }
    if (loginCancelled) throw OidcLoginCancelled();

    const Json* newAccount = jf::member(answer, "account_id");
    if (!newAccount || !newAccount->is_number_integer())
        fail(QStringLiteral("registration answer has no account_id"));
    vid = newVid->get<qint64>();
    accountId = newAccount->get<qint64>();
    if (wg) {
        registeredWithWg = true;
        lastRegSignature = QString::fromStdString(reg::candidateRecords(wg->candidates).dump());
    }

    registrationState = RegistrationState::registered;
    email = result.email;
    QString error;
    if (!reg::writeRegistration(supportDir(), *vid, *accountId, &error)) fail(error);
    Session session{sessionToken, *accountId, result.userId, QStringLiteral("owner"),
                    result.email.isEmpty() ? std::nullopt : std::optional<QString>(result.email)};
    if (!saveSession(session)) fail(QStringLiteral("could not save the session"));

    setLoggedIn(true);
    loginStatus.reset();
    notify();

    co_await ensureTunnelStarted(true);
    startAfterRegistration();
}

void MacosAppState::cancelLogin() {
    if (registrationState != RegistrationState::registering) return;
    loginCancelled = true;
    OidcDeepLink::cancel();
    registrationState = RegistrationState::idle;
    loginStatus.reset();
    errorMessage.reset();
    notify();
}

void MacosAppState::endSession() {
    clearSession();
    co::setCoordinatorSessionToken({});
    setLoggedIn(false);
}

std::optional<qint64> MacosAppState::cachedAccountId() const {
    return reg::readRegistration(supportDir()).accountId;
}

QCoro::Task<> MacosAppState::wipeLocalIdentity(qint64 previousAccount) {
    (void)co_await sc::setVpnConsume(std::nullopt);
    (void)co_await sc::setExitGateway(false);
    (void)co_await sc::stopTunnel();
    if (syncTimer_) syncTimer_->stop();

    const QString dir = supportDir();
    const QStringList files = identityFileNames();
    // Whatever of the identity exists goes into the vault before anything is deleted;
    // a failed copy ends the sign-in with the files still in place.
    IdentityVault(dir).archive(previousAccount, files);
    for (const QString& name : files) QFile::remove(dir + u'/' + name);

    vid.reset();
    accountId.reset();
    devices.clear();
    devicesLoaded = false;
    selfDevice.reset();
    registeredWithWg = false;
    lastRegSignature.reset();
    myOverlayIpv4.clear();
    tunnelState = TunnelState::notStarted;
    tunnelAddress.reset();
    tunnelError.reset();
    vpnExitVid.reset();
    shareAsExitNode = false;
    guestAddrs.clear();
    myGrants.clear();
    lastCapsSig.clear();
    lastPeerCount = 0;
    emptyPeerStreak = 0;
    notify();
}

bool MacosAppState::restoreIdentityFor(qint64 account) {
    try {
        return IdentityVault(supportDir()).restore(account, identityFileNames());
    } catch (...) {
        return false;
    }
}

}  // namespace vq::app
