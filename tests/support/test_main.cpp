#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "netns.h"

#ifdef VQ_TEST_QT
#include <openssl/crypto.h>

#include <QApplication>
#endif

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    bool listing = false;
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0) listing = true;
#ifdef VQ_TEST_NETNS
    // Listing tests (ctest discovery) needs no namespace.
    if (!listing && ::geteuid() != 0) {
        // Without root there is no namespace to test in: ctest reports the tests skipped.
        std::printf("skipped: network namespaces need root\n");
        return 77;
    }
    if (!listing) {
        std::string why;
        if (!vq::test::enter_private_netns(&why)) {
            std::fprintf(stderr, "cannot enter a private network namespace: %s\n", why.c_str());
            return 1;
        }
    }
#endif
#ifdef VQ_TEST_QT
    // OpenSSL's clean-up at exit deletes the thread keys whose destructors free each
    // thread's state (random generators, error queue). Qt's network threads are joined
    // before they have run those destructors (QThread::wait returns first), so one still
    // leaving when a test program ends would keep its state for good, and the leak check
    // report it. Without that clean-up the thread frees its own state as it leaves;
    // OpenSSL's global state stays reachable to the end.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    // After the namespace: Qt starts threads of its own. Tests without a screen draw
    // on the offscreen platform.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    std::unique_ptr<QApplication> app;
    if (!listing) app = std::make_unique<QApplication>(argc, argv);
#endif
    (void)listing;
    return RUN_ALL_TESTS();
}
