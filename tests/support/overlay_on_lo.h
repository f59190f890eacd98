#pragma once
// Devices of a namespace test's mesh on loopback: their overlay addresses sit on lo, which
// stands for the tunnel adapter, so a connection from one of them is a tunnel caller.
#include <QProcess>
#include <QStringList>

#include <initializer_list>

#include "netns.h"
#include "util/overlay_address.h"

namespace vq::test {

// Names lo as the tunnel and puts each device's overlay address on it; false when `ip`
// refused one. A suite undoes the naming with name_tunnel_interfaces("").
inline bool overlayOnLoopback(std::initializer_list<qint64> vids) {
    name_tunnel_interfaces("lo");
    for (qint64 vid : vids) {
        const QStringList args = {"addr", "replace", vq::app::ulaForVid(vid) + "/128",
                                  "dev",  "lo",      "nodad"};
        if (QProcess::execute("ip", args) != 0) return false;
    }
    return true;
}

}  // namespace vq::test
