#pragma once
// The banners' snapshot read from the chat room service and the account's device list.
// The pane calls it at every rebuild; pending approvals come from the rule functions.
//
//   auto snap = bannerSnapshot(services.chat(), core.devices(), rules.pendingApprovals(),
//                              threadId);

#include <QList>
#include <QString>

#include "chat/ai_records.h"
#include "ui/chat/banners/pane_banners.h"
#include "util/device_records.h"

namespace vq::app {
class ChatService;
}

namespace vq::chat::banners {

BannerSnapshot bannerSnapshot(const app::ChatService& service,
                              const QList<app::coordinator::RemoteDevice>& devices,
                              const QList<app::ApprovalRequest>& pending, const QString& threadId);

}  // namespace vq::chat::banners
