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
    setRegistrationState(RegistrationState::registering);
    registrationW().errorMessage.reset();
    auto& l = loginW();
    l.loginCancelled = false;
    l.loginStatus = vq::tr(lt::kSignInInBrowser);
    notify();
    try {
        co_await migrateLegacyIfNeeded();
        OidcDoneResult result;
        if (resumed) {
            result = *resumed;
        } else {
            const auto config = co_await coordinator_.fetchOidcConfig();
            if (!config) fail(vq::tr(lt::loginServerUnreachable(config.error().message)));
            if (config->loginBase.isEmpty() || !config->providers.contains(provider))
                fail(vq::tr(lt::notAvailableFor(provider)));
            const QUrl address = OidcDeepLink::begin(config->loginBase, provider);
            if (!opt_.urlOpener->open(address)) fail(vq::tr(lt::kNoBrowser));
            result = co_await OidcDeepLink::wait();
        }
        auto finishSignInTask = finishSignIn(std::move(result));
        co_await std::move(finishSignInTask);
    } catch (const OidcLoginCancelled&) {
        throw;
    } catch (const std::exception& e) {
        if (login_.loginCancelled) throw OidcLoginCancelled();
        setRegistrationState(RegistrationState::error);
        registrationW().errorMessage = QString::fromUtf8(e.what());
        loginW().loginStatus.reset();
        notify();
        throw;
    }
}

QCoro::Task<> MacosAppState::finishSignIn(OidcDoneResult result) {
    loginW().loginStatus = vq::tr(login_texts::kSigningIn);
    notify();
    if (login_.loginCancelled) throw OidcLoginCancelled();

    // The link only says who signed in; with a code the server confirms it and gives the
    // session token. A server that hands out no code leaves the token empty.
    QString sessionToken;
    if (!result.code.isEmpty()) {
        const auto grant = co_await coordinator_.exchangeSignInCode(result.code);
        if (login_.loginCancelled) throw OidcLoginCancelled();
        if (!grant) fail(vq::tr(lt::kCodeRefused));
        sessionToken = grant->sessionToken;
        result.accountId = grant->accountId;
        result.userId = grant->userId;
        if (!grant->email.isEmpty()) result.email = grant->email;
        coordinator_.setSessionToken(sessionToken);
    }

    const std::optional<qint64> previous = cachedAccountId();
    if (previous && *previous != result.accountId) {
        co_await wipeLocalIdentity(*previous);
        // A restored identity is already registered under its id: the registration
        // below must name that id, or the server takes it for a second enrolment.
        if (restoreIdentityFor(result.accountId)) {
            const auto saved = reg::readRegistration(supportDir()).virtualId;
            if (saved && *saved != 0) registrationW().vid = saved;
        }
    }

    auto& r = registrationW();
    r.accountId = result.accountId;
    r.userId = result.userId;
    loginW().loginStatus = vq::tr(lt::kRegisteringDevice);
    notify();

    const auto wg = co_await wgInfoNow();
    const Json request = buildRegisterRequest(wg, registration_.vid);
    if (login_.loginCancelled) throw OidcLoginCancelled();

    if (!ensureAppDir()) fail(QStringLiteral("no application directory"));
    const reg::Answer answer = reg::readAnswer(co_await registerInWorker(request));
    if (!answer.ok || !answer.virtualId || *answer.virtualId == 0) {
        if (answer.error) fail(*answer.error);
        if (answer.status == QStringLiteral("rejected"))
            fail(QStringLiteral("mapper rejected this device enrollment"));
        fail(QStringLiteral("device enrollment failed"));
    }
    if (login_.loginCancelled) throw OidcLoginCancelled();

    if (!answer.accountId) fail(QStringLiteral("registration answer has no account_id"));
    {
        auto& w = registrationW();
        w.vid = *answer.virtualId;
        w.accountId = *answer.accountId;
    }
    if (wg) {
        tick_.registeredWithWg = true;
        tick_.lastRegSignature =
            QString::fromStdString(reg::candidateRecords(wg->candidates).dump());
    }

    setRegistrationState(RegistrationState::registered);
    registrationW().email = result.email;
    const qint64 vid = *registration_.vid, account = *registration_.accountId;
    if (auto w = reg::writeRegistration(supportDir(), vid, account); !w) fail(w.error());
    Session session{sessionToken, account, result.userId, QStringLiteral("owner"),
                    result.email.isEmpty() ? std::nullopt : std::optional<QString>(result.email)};
    if (!saveSession(session)) fail(QStringLiteral("could not save the session"));

    setLoggedIn(true);
    loginW().loginStatus.reset();
    notify();

    co_await ensureTunnelStarted(true);
    startAfterRegistration();
}

void MacosAppState::cancelLogin() {
    if (registration_.registrationState != RegistrationState::registering) return;
    loginW().loginCancelled = true;
    OidcDeepLink::cancel();
    setRegistrationState(RegistrationState::idle);
    loginW().loginStatus.reset();
    registrationW().errorMessage.reset();
    notify();
}

void MacosAppState::endSession() {
    clearSession();
    coordinator_.setSessionToken({});
    setLoggedIn(false);
}

std::optional<qint64> MacosAppState::cachedAccountId() const {
    return reg::readRegistration(supportDir()).accountId;
}

QCoro::Task<> MacosAppState::wipeLocalIdentity(qint64 previousAccount) {
    (void)co_await daemon_.setVpnConsume(std::nullopt);
    (void)co_await daemon_.setExitGateway(false);
    (void)co_await daemon_.stopTunnel();
    if (syncTimer_) syncTimer_->stop();

    const QString dir = supportDir();
    const QStringList files = identityFileNames();
    // Whatever of the identity exists goes into the vault before anything is deleted;
    // a failed copy ends the sign-in with the files still in place.
    IdentityVault(dir).archive(previousAccount, files);
    for (const QString& name : files) QFile::remove(dir + u'/' + name);

    forgetRegistration();
    resetDevices();
    resetTunnel();
    resetTickMemory();
    notify();
}

bool MacosAppState::restoreIdentityFor(qint64 account) {
    try {
        return IdentityVault(supportDir()).restore(account, identityFileNames());
    } catch (const std::exception& e) {
        // Without the old identity the device registers afresh under the new account.
        coreLog(QStringLiteral("identity vault: cannot restore account %1: %2")
                    .arg(account)
                    .arg(QString::fromUtf8(e.what())));
        return false;
    }
}

}  // namespace vq::app
