#include "ai/rules/rule_hook_claude.h"

#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace vq::app::ClaudeHookAdapter {

namespace {

[[noreturn]] void fail(const QString& what, const QString& path) {
    throw std::runtime_error(
        (what + " " + path + ": " + QString::fromLocal8Bit(std::strerror(errno))).toStdString());
}

// Whole files only: written to a private temporary, synced, then renamed over the old.
void writePrivate(const QString& path, const QByteArray& data) {
    const QByteArray tmp = QFile::encodeName(path + ".tmp");
    ::unlink(tmp.constData());
    const int fd =
        ::open(tmp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) fail("cannot create", path);
    qsizetype done = 0;
    while (done < data.size()) {
        const ssize_t n =
            ::write(fd, data.constData() + done, static_cast<size_t>(data.size() - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            ::unlink(tmp.constData());
            fail("cannot write", path);
        }
        done += n;
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        ::unlink(tmp.constData());
        fail("cannot write", path);
    }
    if (::rename(tmp.constData(), QFile::encodeName(path).constData()) != 0) {
        ::unlink(tmp.constData());
        fail("cannot replace", path);
    }
}

}  // namespace

QString shellSingleQuoted(const QString& text) {
    QString out = text;
    out.replace('\'', QStringLiteral("'\\''"));
    return "'" + out + "'";
}

QString script(const QString& endpoint, const QString& tokenFile) {
    const QString refusal = QString::fromUtf8(
        "corvane 규칙: 승인 창을 띄울 수 없어 이 호출을 막았습니다(호스트 응답 없음). 사용자에게 "
        "직접 확인한 뒤 다시 시도하세요.");
    QString s;
    s += "#!/bin/sh\n";
    s += QString::fromUtf8("# corvane 규칙 강제 훅 (자동 생성 — 직접 고치지 말 것; client §6aj)\n");
    s += "resp=$(curl -s -m " + QString::number(kCurlSeconds) + " -X POST \\\n";
    s += "  -H 'Content-Type: application/json; charset=utf-8' \\\n";
    s += "  -H @" + shellSingleQuoted(tokenFile) + " \\\n";
    s += QString("  -H \"X-VQ-Hook-Thread: ${%1:-}\" \\\n").arg(kThreadEnv);
    s += "  --data-binary @- " + shellSingleQuoted(endpoint) + " 2>/dev/null)\n";
    s += "if [ -z \"$resp\" ]; then\n";
    s += "  printf '%s' " + shellSingleQuoted(refusal) + " >&2\n";
    s += "  exit 2\n";
    s += "fi\n";
    s += "printf '%s' \"$resp\"\n";
    s += "exit 0\n";
    return s;
}

QString settings(const QString& scriptPath, bool allTools) {
    nlohmann::ordered_json hook;
    hook["type"] = "command";
    hook["command"] = ("sh " + shellSingleQuoted(scriptPath)).toStdString();
    hook["timeout"] = kHookTimeoutSeconds;
    nlohmann::ordered_json entry;
    entry["matcher"] = allTools ? "*" : "Bash|PowerShell";
    entry["hooks"] = nlohmann::ordered_json::array({hook});
    nlohmann::ordered_json j;
    j["hooks"]["PreToolUse"] = nlohmann::ordered_json::array({entry});
    return QString::fromStdString(j.dump(2));
}

QStringList install(const QString& dir, const QString& endpoint, const QString& token,
                    bool allTools) {
    const QString hookDir = dir + "/" + kDirName;
    if (!QDir().mkpath(hookDir)) fail("cannot create", hookDir);
    if (::chmod(QFile::encodeName(hookDir).constData(), 0700) != 0) fail("cannot protect", hookDir);
    const QString tokenFile = hookDir + "/" + kTokenHeaderName;
    const QString scriptPath = hookDir + "/" + kScriptName;
    const QString settingsPath = hookDir + "/" + (allTools ? kAllToolsSettingsName : kSettingsName);
    writePrivate(tokenFile, "X-VQ-Hook-Token: " + token.toLatin1() + "\n");
    writePrivate(scriptPath, script(endpoint, tokenFile).toUtf8());
    writePrivate(settingsPath, settings(scriptPath, allTools).toUtf8() + "\n");
    QStringList args{QStringLiteral("--settings"), settingsPath};
    if (allTools)
        args << QStringLiteral("--setting-sources") << QStringLiteral("user")
             << QStringLiteral("--strict-mcp-config");
    return args;
}

}  // namespace vq::app::ClaudeHookAdapter
