// Where the speech-to-text tools are found.
#include <gtest/gtest.h>

#include <fstream>

#include "ai/stt/stt_engine.h"
#include "ai_test_support.h"

namespace vq::app {
namespace {

using aitest::ScopedEnv;
namespace fs = std::filesystem;

void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
}

TEST(SttLookup, RootWithoutHome) {
    ScopedEnv home("HOME", std::nullopt);
    EXPECT_EQ(sttEngineRoot(), "./Library/Application Support/Corvane/stt");
}

TEST(SttLookup, FolderBeatsPathAndMissingPieces) {
    vq::test::TempDir dir;
    ScopedEnv home("HOME", dir.path().string());
    const fs::path root = dir.path() / "Library/Application Support/Corvane/stt";
    const fs::path pathBin = dir.path() / "pathbin";
    touch(pathBin / "ffmpeg");
    // Empty and blank entries are skipped; the one real folder is found.
    ScopedEnv path("PATH", "::  :" + pathBin.string() + ":");
    const QString rootQ = QString::fromStdString(root.string());
    EXPECT_EQ(sttEngineMissing(), (QStringList{rootQ + "/bin/whisper-cli", rootQ + "/ggml-*.bin"}));
    EXPECT_EQ(findFfmpeg(), QString::fromStdString((pathBin / "ffmpeg").string()));

    touch(root / "bin/ffmpeg");
    touch(root / "bin/whisper-cli");
    fs::create_directories(root / "ggml-dir.bin");                   // a folder, not a model
    fs::create_symlink(pathBin / "ffmpeg", root / "ggml-link.bin");  // links are not followed
    EXPECT_FALSE(findSttModel());
    touch(root / "ggml-base.bin");
    EXPECT_EQ(findSttModel(), rootQ + "/ggml-base.bin");
    EXPECT_EQ(findFfmpeg(), rootQ + "/bin/ffmpeg");
    EXPECT_EQ(findWhisperCli(), rootQ + "/bin/whisper-cli");
    EXPECT_TRUE(sttEngineMissing().isEmpty());

    fs::remove(root / "bin/ffmpeg");
    fs::remove(pathBin / "ffmpeg");
    EXPECT_EQ(sttEngineMissing(),
              QStringList{rootQ + "/bin/ffmpeg" + QString::fromUtf8(" (PATH 에도 없음)")});
    ScopedEnv noPath("PATH", std::nullopt);
    ScopedEnv winPath("Path", pathBin.string());
    touch(pathBin / "ffmpeg");
    EXPECT_EQ(findOnPath(), QString::fromStdString((pathBin / "ffmpeg").string()));
}

}  // namespace
}  // namespace vq::app
