#include "links/deep_link_handler.h"

#include <QUrlQuery>

#include "core/app_log.h"
#include "links/link_texts.h"
#include "util/app_paths.h"

namespace vq::link_texts {
TextSet joinedText(const QString& title) {
    auto t = [&](const char* word) { return title.isEmpty() ? QString::fromUtf8(word) : title; };
    return {u'「' + t(kRoomWord.ko) + QStringLiteral("」에 참여했습니다"),
            QStringLiteral("Joined \"") + t(kRoomWord.en) + u'"',
            u'「' + t(kRoomWord.ja) + QStringLiteral("」に参加しました"),
            QStringLiteral("已加入「") + t(kRoomWord.zh) + u'」',
            QStringLiteral("已加入「") + t(kRoomWord.zhHant) + u'」'};
}
}  // namespace vq::link_texts

namespace vq::app {
namespace {

using namespace link_texts;

// Before the screens hand over their invite service (the app does so as it builds them), a
// join link is answered that invitations are unavailable.
class UnavailableInvites : public InviteService {
  public:
    QCoro::Task<QString> redeemInvite(QString) override {
        throw std::runtime_error(vq::tr(kInvitesUnavailable).toStdString());
        co_return QString();
    }
    // No invitation is ever redeemed here, so none leaves a member warning behind.
    std::optional<QString> takeJoinMemberWarning() override { return std::nullopt; }
};

bool isWebDomain(const QString& host) {
    const QString domain = QLatin1String(kWebDomain);
    return host == domain || host.endsWith(u'.' + domain);
}

// The coordination server hands out join links under its own origin.
bool isCoordinatorHost(const QUrl& link) {
    const QUrl origin(coordinatorOrigin());
    return origin.isValid() && !origin.host().isEmpty() &&
           link.host().compare(origin.host(), Qt::CaseInsensitive) == 0 &&
           link.port(-1) == origin.port(-1) &&
           link.scheme().compare(origin.scheme(), Qt::CaseInsensitive) == 0;
}

}  // namespace

std::optional<QString> extractJoinToken(const QUrl& link) {
    if (!link.isValid()) return std::nullopt;
    const QString scheme = link.scheme().toLower();
    const QString path = link.path(QUrl::FullyDecoded);
    if (scheme == u"https" || scheme == u"http") {
        // "/join" as a whole segment: "/joinus" is another page of the site.
        if (!isWebDomain(link.host().toLower()) && !isCoordinatorHost(link)) return std::nullopt;
        if (!(path == u"/join" || path.startsWith(u"/join/"))) return std::nullopt;
    } else if (scheme != u"corvane") {
        return std::nullopt;
    }
    const QStringList segments = path.split(u'/', Qt::SkipEmptyParts);
    for (qsizetype i = segments.size() - 1; i >= 0; --i)
        if (segments[i] != u"join") return segments[i];
    const QString t = QUrlQuery(link).queryItemValue(QStringLiteral("t"), QUrl::FullyDecoded);
    if (!t.isEmpty()) return t;
    const QString fragment = link.fragment(QUrl::FullyDecoded);
    if (!fragment.isEmpty()) return fragment;
    return std::nullopt;
}

DeepLinkHandler::~DeepLinkHandler() {
    if (started_) OidcDeepLink::setColdHandler({});
}

void DeepLinkHandler::setHooks(Hooks hooks) {
    hooks_ = std::move(hooks);
}

void DeepLinkHandler::setInviteService(std::shared_ptr<InviteService> service) {
    invites_ = std::move(service);
}

void DeepLinkHandler::start(const std::optional<QUrl>& launchLink) {
    if (started_) return;
    started_ = true;
    OidcDeepLink::setColdHandler([this](const OidcDoneResult& result) {
        if (!hooks_.coldSignIn) return;
        [](std::function<QCoro::Task<>(OidcDoneResult)> signIn,
           OidcDoneResult result) -> QCoro::Task<> {
            try {
                co_await signIn(result);
            } catch (const OidcLoginCancelled&) {
                AppLog::log(QStringLiteral("oidc deeplink: cold 결과 — 사용자가 취소했다"));
            } catch (const std::exception& e) {
                // The sign-in has shown its own error on the login page; the log keeps it.
                AppLog::log(QStringLiteral("oidc deeplink: cold sign-in failed: ") +
                            QString::fromUtf8(e.what()));
            }
        }(hooks_.coldSignIn, result);
    });
    if (launchLink) {
        if (launchLink->isValid())
            onUri(*launchLink);
        else
            AppLog::log(QStringLiteral("deeplink initial failed: ") + launchLink->errorString());
    }
}

void DeepLinkHandler::onUri(const QUrl& link) {
    if (OidcDeepLink::matches(link)) {
        OidcDeepLink::complete(link);
        return;
    }
    const std::optional<QString> token = extractJoinToken(link);
    if (!token || token->isEmpty()) return;
    pendingToken_ = token;
    tryRedeem();
}

void DeepLinkHandler::tryRedeem() {
    if (!pendingToken_) return;
    if (!hooks_.signedIn || !hooks_.signedIn()) return;
    QString token = *std::exchange(pendingToken_, std::nullopt);
    redeem(std::move(token));
}

QCoro::Task<> DeepLinkHandler::redeem(QString token) {
    const InviteConsent consent =
        hooks_.askConsent ? co_await hooks_.askConsent() : InviteConsent::noWindow;
    if (consent == InviteConsent::noWindow) {
        pendingToken_ = token;
        co_return;
    }
    if (consent == InviteConsent::windowGone) {
        emit redeemFinished();
        co_return;
    }
    if (consent != InviteConsent::accepted) {
        notify(vq::tr(kInviteCancelled));
        emit redeemFinished();
        co_return;
    }
    notify(vq::tr(kCheckingInvite));
    const std::shared_ptr<InviteService> invites =
        invites_ ? invites_ : std::make_shared<UnavailableInvites>();
    QString failure;
    try {
        const QString title = co_await invites->redeemInvite(token);
        if (hooks_.showRooms) hooks_.showRooms();
        if (const auto warning = invites->takeJoinMemberWarning())
            notify(*warning, LinkNoticeTone::warning);
        else
            notify(vq::tr(link_texts::joinedText(title)));
    } catch (const std::exception& e) {
        failure = QString::fromUtf8(e.what());
    } catch (...) {
        failure = QStringLiteral("unknown error");
    }
    if (!failure.isNull()) notify(vq::tr(kJoinFailedPrefix) + failure, LinkNoticeTone::failure);
    emit redeemFinished();
}

void DeepLinkHandler::notify(const QString& text, LinkNoticeTone tone) const {
    if (hooks_.notify) hooks_.notify(text, tone);
}

}  // namespace vq::app
