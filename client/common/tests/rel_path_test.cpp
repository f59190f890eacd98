#include <gtest/gtest.h>

#include "vq/common/rel_path.h"

using namespace vq;

TEST(RelPath, NormalizeAndFileKey) {
    struct Case {
        const char* path;
        const char* rel;
    } cases[] = {
        {"a\\b/./c//", "a/b/c"},
        {"//a//./b.txt", "a/b.txt"},
        {"a/../b", "a/../b"},
        {"", ""},
        {"./", ""},
        {"한글 폴더/파일.txt", "한글 폴더/파일.txt"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(normalize_rel(c.path), c.rel) << c.path;
        EXPECT_EQ(file_key("docs", c.path), std::string("docs/") + c.rel) << c.path;
    }
}
