#pragma once
// Every corvane:// link the app receives: the one it was launched with and each one a
// later launch forwards. A sign-in completion goes to the browser hand-shake; an
// invitation waits (pendingToken) until the user is signed in and a window is up, then
// asks for consent and joins the room:
//
//   DeepLinkHandler& links = screens.links();     // one per screen root
//   links.setHooks({.signedIn = ..., .askConsent = ..., .notify = ..., .coldSignIn = ...,
//                   .showRooms = ...});
//   links.start(linkFromArgv);                   // once
//   connect(instance, &SingleInstance::messageReceived, ... links.onUri(url) ...);
//   links.tryRedeem();                           // the home page, once it opens

#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "auth/oidc_deep_link.h"

namespace vq::app {

// The product's web domain: https://<it or a subdomain>/join… links are invitations.
inline constexpr const char* kWebDomain = "corvane.com";

// The join token of an invitation link, or none: corvane://<any>/…/TOKEN, or
// http(s)://[sub.]corvane.com/join/…/TOKEN. The token is the last non-empty path
// segment other than "join", else the query's "t", else the fragment.
std::optional<QString> extractJoinToken(const QUrl& link);

// What joining a room by invitation needs of the chat room service.
class InviteService {
  public:
    virtual ~InviteService() = default;
    // Joins the room; the room's title (empty when unknown). Throws on failure.
    virtual QCoro::Task<QString> redeemInvite(QString token) = 0;
    // A warning about the room's members the join left, once.
    virtual std::optional<QString> takeJoinMemberWarning() = 0;
};

// The user's answer to an invitation. noWindow: there was nothing to ask on, the
// invitation waits for the next try; windowGone: the window went while it asked.
enum class InviteConsent { noWindow, accepted, declined, windowGone };
enum class LinkNoticeTone { normal, warning, failure };

class DeepLinkHandler : public QObject {
    Q_OBJECT
  public:
    // The screens answer for everything the user sees: the handler decides, they ask
    // and show.
    struct Hooks {
        // The user is signed in (the state has an account).
        std::function<bool()> signedIn = {};
        // Asks whether to join the room the invitation is for.
        std::function<QCoro::Task<InviteConsent>()> askConsent = {};
        // A short notice over the window; nothing while there is none.
        std::function<void(const QString&, LinkNoticeTone)> notify = {};
        // Finishes a sign-in whose completion link came while nobody waited.
        std::function<QCoro::Task<>(OidcDoneResult)> coldSignIn = {};
        // Shows the rooms section of the home page.
        std::function<void()> showRooms = {};
    };

    DeepLinkHandler() = default;
    // Hands the cold sign-ins back when it took them over.
    ~DeepLinkHandler() override;

    void setHooks(Hooks hooks);
    // Without one, joins fail with "not available in this build".
    void setInviteService(std::shared_ptr<InviteService> service);

    // Once: takes over cold sign-ins and handles the launch link; later calls do nothing.
    void start(const std::optional<QUrl>& launchLink);
    void onUri(const QUrl& link);
    // Redeems the waiting token when the user is signed in and a window is up.
    void tryRedeem();

    std::optional<QString> pendingToken() const { return pendingToken_; }

  signals:
    // A redeem ended (joined, refused, cancelled or failed); for tests.
    void redeemFinished();

  private:
    QCoro::Task<> redeem(QString token);
    void notify(const QString& text, LinkNoticeTone tone = LinkNoticeTone::normal) const;

    bool started_ = false;
    std::optional<QString> pendingToken_;
    Hooks hooks_;
    std::shared_ptr<InviteService> invites_;
};

}  // namespace vq::app
