#include <gtest/gtest.h>

#include "dav_path.h"

using namespace vq::core;

TEST(DavPath, TargetsAndRefusals) {
    struct Case {
        const char* target;
        int want;  // 0 ok, 400 malformed, 403 refused
        std::vector<std::string> segs;
        bool slash;
    } cases[] = {
        {"/", 0, {}, false},
        {"/docs/", 0, {"docs"}, true},
        {"/docs/a%20b/%ED%95%9C.txt", 0, {"docs", "a b", "한.txt"}, false},
        {"/docs//x?q=1", 0, {"docs", "x"}, false},
        {"http://[fd2f:9c0a:71e4::1]:9800/docs/f", 0, {"docs", "f"}, false},
        {"/docs/%25", 0, {"docs", "%"}, false},
        {"/docs/../x", 403, {}, false},
        {"/docs/%2e%2e/x", 403, {}, false},
        {"/docs/%2E%2E", 403, {}, false},
        {"/docs/./x", 403, {}, false},
        {"/docs/a%2fb", 403, {}, false},
        {"/docs/a%2Fb", 403, {}, false},
        {"/docs/a%00b", 403, {}, false},
        {"/docs/%zz", 400, {}, false},
        {"/docs/%4", 400, {}, false},
        {"docs/x", 400, {}, false},
        {"", 400, {}, false},
    };
    for (const auto& c : cases) {
        auto p = parse_request_target(c.target);
        if (c.want == 0) {
            ASSERT_TRUE(p) << c.target;
            EXPECT_EQ(p->segments, c.segs) << c.target;
            EXPECT_EQ(p->trailing_slash, c.slash) << c.target;
        } else {
            ASSERT_FALSE(p) << c.target;
            EXPECT_EQ(p.error() == PathError::Forbidden ? 403 : 400, c.want) << c.target;
        }
    }
}

TEST(DavPath, DestinationRelAndHref) {
    auto d = parse_destination("  http://100.64.0.1:9800/docs/new%20dir/f%C3%A9.txt ");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->path.rel(), "new dir/fé.txt");
    EXPECT_EQ(d->path.href(false), "/docs/new%20dir/f%C3%A9.txt");
    EXPECT_EQ(d->path.href(true), "/docs/new%20dir/f%C3%A9.txt/");
    EXPECT_FALSE(parse_destination("http://host/docs/%2e%2e/etc"));
    EXPECT_FALSE(parse_destination("ftp:/x"));
    EXPECT_FALSE(parse_destination("http:///docs/x"));
    EXPECT_EQ(DavPath{}.href(true), "/");
}

TEST(DavPath, DestinationOnlyOnThisServer) {
    const char* host = "100.64.0.1:9800";
    const char* local = "[fd2f:9c0a:71e4::1]:9800";
    struct Case {
        const char* dest;
        bool secure;
        bool ours;
    } cases[] = {
        {"/docs/m1.bin", false, true},
        {"http://100.64.0.1:9800/docs/m1.bin", false, true},
        {"HTTP://100.64.0.1:9800/docs/m1.bin", false, true},
        {"http://[FD2F:9c0a:71e4::1]:9800/docs/m1.bin", false, true},
        {"https://100.64.0.1:9800/docs/m1.bin", true, true},
        {"https://100.64.0.1:9800/docs/m1.bin", false, false},
        {"http://100.64.0.1:9800/docs/m1.bin", true, false},
        {"http://evil.example/docs/m1.bin", false, false},
        {"ftp://100.64.0.1:9800/docs/m1.bin", false, false},
        {"http://100.64.0.1:9801/docs/m1.bin", false, false},
        {"http://100.64.0.1/docs/m1.bin", false, false},
        {"http://user@100.64.0.1:9800/docs/m1.bin", false, false},
        {"http://100.64.0.2:9800/docs/m1.bin", false, false},
    };
    for (const auto& c : cases) {
        auto d = parse_destination(c.dest);
        ASSERT_TRUE(d) << c.dest;
        EXPECT_EQ(names_this_server(*d, host, local, c.secure), c.ours) << c.dest;
    }
    // Without a Host header only the address the request came in on counts.
    auto d = parse_destination("http://100.64.0.1:9800/x/y");
    EXPECT_FALSE(names_this_server(*d, "", local, false));
}
