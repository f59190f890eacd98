#pragma once
// The room host's AI routes: "/stop", "/thread/model", "/regen" and the streamed
// "/compute", served by the AI of the store that answers the request (room_host_ai.h),
// and the AI proxy "/v1/messages…" that lends the host user's provider login.
#include <QByteArray>
#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

#include "room_host/room_routes.h"

namespace vq::app {

QCoro::Task<Answer> routeStop(RouteContext& c, room_api::StopTurn r);
QCoro::Task<Answer> routeThreadModel(RouteContext& c);
QCoro::Task<Answer> routeRegen(RouteContext& c, room_api::RegenTurn r);
QCoro::Task<Answer> routeCompute(RouteContext& c);
// A room's whole prompt arrives in one body: a few MiB.
inline constexpr qint64 kDispatchBodyCap = 16LL * 1024 * 1024;
QCoro::Task<Answer> routeDispatch(RouteContext& c);
QCoro::Task<Answer> routeApprove(RouteContext& c);
QCoro::Task<Answer> routeAudit(RouteContext& c);

// ---- the proxy

// The provider's API (CORVANE_AI_PROVIDER_URL, else its public HTTPS address).
QString aiProviderBaseUrl();
// The access token of the host user's login of the provider's tool, from the JSON text
// of "~/.claude/.credentials.json"; none when it holds none.
std::optional<QString> anthropicTokenFromJson(const QByteArray& json);
// The same read from the file of the home folder (USERPROFILE, else HOME).
std::optional<QString> hostAnthropicToken();
// Whether a decoded request path may go to the provider: exactly what a turn asks for,
// "/v1/messages" and "/v1/messages/count_tokens".
bool proxyPathAllowed(const QString& path);
// Whether a header of the caller goes on to the provider.
bool proxyHeaderPasses(const QByteArray& name);
// A request body larger than this is refused (413).
inline constexpr qint64 kProxyBodyCap = 32LL * 1024 * 1024;

QCoro::Task<Answer> proxyAnthropic(const RoomRequest& request);

}  // namespace vq::app
