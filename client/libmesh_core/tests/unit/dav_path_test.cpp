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
    EXPECT_EQ(d->rel(), "new dir/fé.txt");
    EXPECT_EQ(d->href(false), "/docs/new%20dir/f%C3%A9.txt");
    EXPECT_EQ(d->href(true), "/docs/new%20dir/f%C3%A9.txt/");
    EXPECT_FALSE(parse_destination("http://host/docs/%2e%2e/etc"));
    EXPECT_FALSE(parse_destination("ftp:/x"));
    EXPECT_EQ(DavPath{}.href(true), "/");
}
