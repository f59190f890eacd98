#pragma once
// The claude tool's side of rule enforcement: a hook script that forwards each hooked
// tool call to the loopback approval server, and a settings file that registers it as
// the PreToolUse hook. Only claude has hooks; other engines get the rules as prompt text.
#include <QString>
#include <QStringList>

namespace vq::app {

namespace ClaudeHookAdapter {

inline constexpr const char* kDirName = "rule_hook";
inline constexpr const char* kScriptName = "vq_rule_hook.sh";
inline constexpr const char* kSettingsName = "vq_hook_settings.json";
// The settings that hook every tool live in a file of their own: an engine started with
// the shell-only settings must never find its file tools left unhooked, or the reverse,
// when the other kind is written while it runs (a warm engine's settings path is part
// of what it was started with, so switching kinds starts a new one).
inline constexpr const char* kAllToolsSettingsName = "vq_hook_settings_all.json";
// The token travels in a header file curl reads, never in its arguments (which every
// local user sees in the process table).
inline constexpr const char* kTokenHeaderName = "vq_hook_token.hdr";
// The engine's environment names its thread, so that an ask lands in the right room
// even while turns of several threads run at once.
inline constexpr const char* kThreadEnv = "VQ_HOOK_THREAD";
// The script's curl gives up before the tool's own hook timeout.
inline constexpr int kCurlSeconds = 86340;
inline constexpr int kHookTimeoutSeconds = 86400;

// The script text; `tokenFile` is the header file's path.
QString script(const QString& endpoint, const QString& tokenFile);
// allTools: hook every tool (a public host's member, whose file tools the path guard
// must see), else only the shell tools.
QString settings(const QString& scriptPath, bool allTools);

// Writes the hook files under dir + "/rule_hook" and returns the engine arguments
// ["--settings", settings path]; with allTools also the arguments that keep the folder's
// own settings and MCP servers out of the run (what a member wrote into the folder, or
// brought in with a repository, would run commands there past the hook), so only the
// host user's settings and ours apply. Throws std::runtime_error when a file cannot be
// written.
QStringList install(const QString& dir, const QString& endpoint, const QString& token,
                    bool allTools = false);

// 'text' for sh, whatever it holds.
QString shellSingleQuoted(const QString& text);

}  // namespace ClaudeHookAdapter

}  // namespace vq::app
