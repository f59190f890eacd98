#include "core/method_channel.h"

#include <map>
#include <memory>

namespace vq::app {

MethodChannel& MethodChannel::named(const QString& name) {
    static std::map<QString, std::unique_ptr<MethodChannel>> channels;
    auto& slot = channels[name];
    if (!slot) slot = std::make_unique<MethodChannel>();
    return *slot;
}

void MethodChannel::setHandler(const QString& method, Handler handler) {
    if (handler)
        handlers_.insert(method, std::move(handler));
    else
        handlers_.remove(method);
}

QVariant MethodChannel::invokeMethod(const QString& method, const QVariant& arguments) const {
    auto it = handlers_.constFind(method);
    if (it == handlers_.constEnd()) return {};
    return (*it)(arguments);
}

}  // namespace vq::app
