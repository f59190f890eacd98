// The in-process method channels: handlers by method name, null for anything else.
#include <gtest/gtest.h>

#include "core/method_channel.h"

namespace {

using vq::app::MethodChannel;

TEST(MethodChannel, DispatchesByName) {
    auto& net = MethodChannel::named(vq::app::kNetChannel);
    EXPECT_EQ(&net, &MethodChannel::named("com.corvane.flutter_app/net"));
    EXPECT_NE(&net, &MethodChannel::named("other"));
    int calls = 0;
    net.setHandler("networkChanged", [&](const QVariant& args) {
        ++calls;
        EXPECT_FALSE(args.isValid());
        return QVariant();
    });
    EXPECT_FALSE(net.invokeMethod("networkChanged").isValid());
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(net.invokeMethod("somethingElse", 5).isValid());
    EXPECT_FALSE(MethodChannel::named("other").invokeMethod("networkChanged").isValid());
    EXPECT_EQ(calls, 1);
    net.setHandler("networkChanged", {});
    net.invokeMethod("networkChanged");
    EXPECT_EQ(calls, 1);
}

}  // namespace
