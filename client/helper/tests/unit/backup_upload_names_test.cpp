#include <gtest/gtest.h>

#include "backup/upload.h"

using namespace vq::backup;

TEST(UploadNames, SanitizeSegment) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"MacBook/", "MacBook"},
        {"MacBook\\//", "MacBook"},
        {"a:b?", "a_b_"},
        {" . x . ", "x"},
        {". . //", "backup"},
        {"", "backup"},
        {"Docs: 2024?", "Docs_ 2024_"},
        {"a/b", "a_b"},
        {"<a>|\"*\\", "_a____"},
        {"tab\there\x01", "tab_here_"},
        {"이 컴퓨터", "이 컴퓨터"},
        {"..hidden..", "hidden"},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitize_segment(c.in), c.out) << c.in;
}

TEST(UploadNames, EncodePath) {
    EXPECT_EQ(encode_path("a b+c%d"), "a%20b%2Bc%25d");
    EXPECT_EQ(encode_path("S/(x)-y.z_~"), "S/(x)-y.z_~");
    EXPECT_EQ(encode_path("이 컴퓨터"), "%EC%9D%B4%20%EC%BB%B4%ED%93%A8%ED%84%B0");
    EXPECT_EQ(encode_path("#?&="), "%23%3F%26%3D");
}

TEST(UploadNames, HostPortText) {
    EXPECT_EQ(host_port_text("fd00::1", 9800), "[fd00::1]:9800");
    EXPECT_EQ(host_port_text("[fd00::1]", 9800), "[fd00::1]:9800");
    EXPECT_EQ(host_port_text("::1", 9800), "[::1]:9800");
    EXPECT_EQ(host_port_text("100.64.0.7", 9800), "100.64.0.7:9800");
    EXPECT_EQ(host_port_text("mac.local", 9800), "mac.local:9800");
}

TEST(UploadNames, RemotePathIsComposedAndItsFoldersCumulative) {
    UploadTarget t = UploadTarget::from_config(BackupConfig{});
    EXPECT_EQ(t.device, "이 컴퓨터");
    EXPECT_EQ(t.port, 9800);
    t.share = "S";
    // e + combining acute, and 한 as decomposed jamo
    std::string path =
        remote_path(t, "Docs: 2024?", "cafe\xCC\x81/\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB.txt");
    EXPECT_EQ(path, "S/이 컴퓨터/Docs_ 2024_/café/한.txt");
    EXPECT_EQ(encode_path(path),
              "S/%EC%9D%B4%20%EC%BB%B4%ED%93%A8%ED%84%B0/Docs_%202024_/caf%C3%A9/%ED%95%9C.txt");
    // The share and the relative path are used as they are.
    t.share = "a:b";
    EXPECT_EQ(remote_path(t, "R", "x:y/z"), "a:b/이 컴퓨터/R/x:y/z");

    EXPECT_EQ(remote_dirs("S/D/R/Docs/b/f.txt"),
              (std::vector<std::string>{"S", "S/D", "S/D/R", "S/D/R/Docs", "S/D/R/Docs/b"}));
    EXPECT_EQ(remote_dirs("/S//D/f"), (std::vector<std::string>{"S", "S/D"}));
    EXPECT_TRUE(remote_dirs("f").empty());
}

TEST(UploadNames, ErrorDisplay) {
    EXPECT_EQ(UploadError::transfer("x").display(), "전송 실패: x");
    EXPECT_EQ(UploadError::rejected(409).display(), "대상이 거절함(HTTP 409)");
    EXPECT_EQ(UploadError::source(kSizeChangedText).display(),
              "원본을 읽지 못함: 전송 직전에 크기가 바뀜(쓰는 중)");
    EXPECT_EQ(UploadError::permission_denied("Permission denied (os error 13)").display(),
              "권한 거부 — 이 폴더의 파일 접근 허용이 필요함: Permission denied (os error 13)");
    EXPECT_EQ(UploadError::rejected(507).kind(), UploadError::Kind::Rejected);
    EXPECT_EQ(UploadError::rejected(507).status(), 507);
}
