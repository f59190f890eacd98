#pragma once
// Where the local speech-to-text tools live: a whisper program, a ggml model file and
// ffmpeg, all in one fixed folder the user installs them into (ffmpeg may also come from
// the PATH). Nothing is cached; every call looks at the disk and the environment.
#include <QString>
#include <QStringList>

#include <optional>

namespace vq::app {

QString sttEngineRoot();
std::optional<QString> findWhisperCli();
std::optional<QString> findSttModel();
std::optional<QString> findFfmpeg();
std::optional<QString> findOnPath();
// What is missing, in a fixed order; empty when everything is in place.
QStringList sttEngineMissing();

}  // namespace vq::app
