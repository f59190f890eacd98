#pragma once
// A second network namespace joined to the caller's by a veth pair, for tests in which
// two devices must see each other by their own addresses: the near address lives on the
// caller's loopback, the far one on the pair's far end inside the namespace; routes
// both ways and the far side's neighbour entry for the near address are set, and
// duplicate address detection is off on both sides (a tentative address cannot bind).
//
//   static inline vq::test::VethPeer peer;
//   ASSERT_TRUE(peer.up({"host", "vhja", "vhjb", joinerUla, hostUla}, &why)) << why;
//   peer.inside([&] { server.listen(hostUla); });   // sockets opened here stay there
//   peer.down();
#include <functional>
#include <string>
#include <vector>

namespace vq::test {

class VethPeer {
  public:
    struct Spec {
        std::string role;      // the namespace is netns_name(role)
        std::string nearIf;    // the pair's end in the caller's namespace
        std::string farIf;     // its end inside the new namespace
        std::string nearAddr;  // IPv6, put on the caller's lo
        std::string farAddr;   // IPv6, put on farIf
    };

    VethPeer() = default;
    VethPeer(const VethPeer&) = delete;
    VethPeer& operator=(const VethPeer&) = delete;
    ~VethPeer() { down(); }

    // Makes the namespace, the pair, the addresses and the routes; false with the step
    // that failed in *why (what was made is removed again).
    bool up(const Spec& spec, std::string* why = nullptr);
    // Removes the namespace; the pair goes with it. Does nothing when none was made.
    void down();
    const std::string& name() const { return name_; }
    // Runs fn with the calling thread inside the namespace and returns to the caller's
    // own; false when either switch failed (fn then did not run).
    bool inside(const std::function<void()>& fn) const;

  private:
    std::string name_;
};

// Runs `ip` with these arguments; its exit status (-1 when it could not start).
int run_ip(const std::vector<std::string>& args);

}  // namespace vq::test
