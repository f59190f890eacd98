// The exit-gateway switch of a running data plane: the NAT and its namespace come and go
// with the role, and with the data plane.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "../unit/data_plane/rig.h"
#include "fake_vpn_router.h"
#include "vq/common/overlay.h"
#include "vq/mesh/data_plane.h"

namespace vq::wg {
namespace {

bool nat_namespace_exists() {
    return std::filesystem::exists("/run/netns/vqnat-" + std::to_string(::getpid()));
}

class ExitGatewayTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    }
    void TearDown() override { dp_.reset(); }
    Result<std::unique_ptr<DataPlane>> start() {
        return rig::start_data_plane(adapter_.tun, rig::random_key(), 1, log_.sink(),
                                     rig::quick_options(), router_);
    }

    rig::PairAdapter adapter_{"tungw"};
    std::shared_ptr<platform::FakeVpnRouter> router_ = std::make_shared<platform::FakeVpnRouter>();
    rig::LineLog log_;
    std::unique_ptr<DataPlane> dp_;
};

TEST_F(ExitGatewayTest, SwitchingOnAndOffTwiceLogsEachChangeOnce) {
    auto dp = start();
    ASSERT_TRUE(dp) << dp.error().text;
    dp_ = std::move(*dp);
    router_->clear_calls();
    log_.clear();

    ASSERT_TRUE(dp_->set_exit_gateway(true));
    ASSERT_TRUE(dp_->set_exit_gateway(true));
    EXPECT_TRUE(dp_->vpn_snapshot().gateway_on);
    EXPECT_TRUE(nat_namespace_exists());
    ASSERT_TRUE(dp_->set_exit_gateway(false));
    ASSERT_TRUE(dp_->set_exit_gateway(false));
    EXPECT_FALSE(dp_->vpn_snapshot().gateway_on);
    EXPECT_FALSE(nat_namespace_exists());
    EXPECT_EQ(log_.containing("exit gateway"),
              (std::vector<std::string>{"data_plane: exit gateway ON (userspace NAT)",
                                        "data_plane: exit gateway OFF"}));
    // The switch leaves the host's routing alone.
    EXPECT_TRUE(router_->calls().empty());
}

TEST_F(ExitGatewayTest, StoppingTheDataPlaneStopsTheNat) {
    auto dp = start();
    ASSERT_TRUE(dp) << dp.error().text;
    dp_ = std::move(*dp);
    ASSERT_TRUE(dp_->set_exit_gateway(true));
    ASSERT_TRUE(nat_namespace_exists());
    router_->clear_calls();
    dp_.reset();
    EXPECT_FALSE(nat_namespace_exists());
    EXPECT_EQ(router_->calls(), std::vector<std::string>{"disable_exit_gateway"});
}

// Without the rights to make a namespace the role stays off, with the reason.
TEST_F(ExitGatewayTest, ANatThatCannotStartLeavesTheRoleOff) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(10);
        auto dp = start();
        if (!dp) _exit(11);
        auto r = (*dp)->set_exit_gateway(true);
        if (r) _exit(12);
        if (r.error().text.rfind("exit gateway start failed: ", 0) != 0) _exit(13);
        if ((*dp)->vpn_snapshot().gateway_on) _exit(14);
        if (!log_.containing("exit gateway ON").empty()) _exit(15);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace vq::wg
