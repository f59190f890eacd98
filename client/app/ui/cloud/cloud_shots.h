#pragma once
// The My Cloud page and the backup screen rendered offscreen from the application's live
// state (the headless driver's --shots): waits until the device list is in, lets the
// pages read what they read on screen (other devices' shares, the backup agent), then
// writes DIR/mycloud.png and DIR/backup.png.

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

namespace vq::app {
class ChatService;
class MacosAppState;
namespace service_client {
class ServiceClient;
}
}  // namespace vq::app

namespace vq::app::cloud {

// The files written; empty when nothing could be written.
QCoro::Task<QStringList> renderCloudShots(MacosAppState& state, const ChatService& chat,
                                          service_client::ServiceClient& daemon, QString dir);

}  // namespace vq::app::cloud
