// Linked into every test program of the app: the app log hands each line to the daemon
// as well, in an exchange that nobody awaits. A test that logs without a program root
// (whose teardown would end them) leaves such exchanges running; they end here, after the
// program's last test and before the Qt application goes, so that no socket or coroutine
// frame outlives the run (the leak check reports them otherwise).
#include <gtest/gtest.h>

#include "core/service_client.h"

namespace {

class EndLogSends : public ::testing::Environment {
  public:
    void TearDown() override { vq::app::service_client::endLogSends(); }
};

// gtest owns the environment.
[[maybe_unused]] ::testing::Environment* const kEndLogSendsEnvironment =
    ::testing::AddGlobalTestEnvironment(new EndLogSends);

}  // namespace
