#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include <unistd.h>

#include "netns.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
#ifdef VQ_TEST_NETNS
    // Listing tests (ctest discovery) needs no namespace.
    bool listing = false;
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0) listing = true;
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
    return RUN_ALL_TESTS();
}
