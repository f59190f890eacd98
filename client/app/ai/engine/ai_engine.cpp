#include "ai/engine/ai_engine.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>

#include <pwd.h>
#include <unistd.h>

#include "ai/engine/stream_parsers.h"
#include "util/signal_wait.h"

namespace vq::app {

namespace {

QString envValue(const char* name) {
    return qEnvironmentVariable(name);
}

QString baseName(const QString& path) {
    const qsizetype cut = std::max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
    return cut < 0 ? path : path.mid(cut + 1);
}

bool allDigits(const QString& s) {
    if (s.isEmpty()) return false;
    for (QChar c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Sub-directories with all-digit names, highest first.
QStringList digitDirsDescending(const QString& dir) {
    QStringList out;
    for (const QString& name : QDir(dir).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name))
        if (allDigits(name)) out << name;
    std::sort(out.begin(), out.end(), std::greater<>());
    return out;
}

EngineLog& logSink() {
    static EngineLog sink;
    return sink;
}

bool& codexRulesOnce() {
    static bool done = false;
    return done;
}

}  // namespace

QString engineKindName(AiEngineKind kind) {
    switch (kind) {
        case AiEngineKind::claude:
            return QStringLiteral("claude");
        case AiEngineKind::codex:
            return QStringLiteral("codex");
        case AiEngineKind::gemini:
            return QStringLiteral("gemini");
        case AiEngineKind::antigravity:
            return QStringLiteral("antigravity");
        case AiEngineKind::custom:
            return QStringLiteral("custom");
    }
    return {};
}

const QList<AiEngineSpec>& AiEngineSpec::all() {
    static const QList<AiEngineSpec> table{
        {AiEngineKind::claude,
         "claude",
         "Claude Code",
         "claude",
         {"claude", "-p", "--output-format", "stream-json", "--verbose",
          "--include-partial-messages", "--dangerously-skip-permissions"},
         true,
         QString("ANTHROPIC_BASE_URL"),
         QString("ANTHROPIC_API_KEY"),
         QStringList{"claude", "-p", "--output-format", "stream-json", "--verbose",
                     "--include-partial-messages", "--tools", ""}},
        {AiEngineKind::codex,
         "codex",
         "Codex CLI",
         "codex",
         {"codex", "exec", "--json", "--dangerously-bypass-approvals-and-sandbox",
          "--skip-git-repo-check", "-"},
         true,
         QString("OPENAI_BASE_URL"),
         QString("OPENAI_API_KEY"),
         std::nullopt},
        {AiEngineKind::gemini,
         "gemini",
         "Gemini CLI",
         "gemini",
         {"gemini", "--yolo"},
         false,
         std::nullopt,
         std::nullopt,
         std::nullopt},
        {AiEngineKind::antigravity,
         "antigravity",
         "Antigravity",
         "agy",
         {"agy", "--output-format", "stream-json", "--dangerously-skip-permissions"},
         true,
         std::nullopt,
         std::nullopt,
         std::nullopt},
        {AiEngineKind::custom,
         "custom",
         QString::fromUtf8("사용자 정의"),
         "",
         {},
         false,
         std::nullopt,
         std::nullopt,
         std::nullopt},
    };
    return table;
}

const AiEngineSpec& AiEngineSpec::byId(const QString& id) {
    for (const auto& spec : all())
        if (spec.id == id) return spec;
    return all().front();
}

const QList<ModelChoice>& AiEngineSpec::modelChoices() const {
    return modelChoicesOf(kind);
}

QStringList AiEngineSpec::modelArgv(const std::optional<QString>& model) const {
    if (!model || !modelChoiceOf(modelChoices(), *model)) return {};
    switch (kind) {
        case AiEngineKind::claude:
        case AiEngineKind::antigravity:
            return {"--model", *model};
        case AiEngineKind::codex:
            return {"-c", "model_reasoning_effort=" + *model};
        default:
            return {};
    }
}

QStringList AiEngineSpec::resumeArgv(const QStringList& args, const QString& session) const {
    if (kind == AiEngineKind::codex) {
        const qsizetype at = args.indexOf("exec");
        if (at < 0) return args;
        QStringList out = args.mid(0, at + 1);
        out << "resume" << session << args.mid(at + 1);
        return out;
    }
    if (kind == AiEngineKind::antigravity) return args + QStringList{"--conversation", session};
    return args;
}

QStringList AiEngineSpec::noExecArgv() const {
    if (kind != AiEngineKind::claude) return {};
    return {"--disallowedTools", "Bash BashOutput KillShell KillBash Task"};
}

ResidentMode AiEngineSpec::residentMode() const {
    switch (kind) {
        case AiEngineKind::claude:
            return ResidentMode::claudeStreamJson;
        case AiEngineKind::codex:
            return ResidentMode::codexAppServer;
        case AiEngineKind::antigravity:
            return ResidentMode::agyStreamJson;
        default:
            return ResidentMode::none;
    }
}

std::unique_ptr<AiStreamParser> AiEngineSpec::newParser() const {
    switch (kind) {
        case AiEngineKind::claude:
            return std::make_unique<ClaudeStreamParser>();
        case AiEngineKind::codex:
            return std::make_unique<CodexStreamParser>();
        case AiEngineKind::antigravity:
            return std::make_unique<AntigravityStreamParser>();
        default:
            return std::make_unique<PlainTextParser>();
    }
}

std::unique_ptr<AiStreamParser> AiEngineSpec::newResidentParser() const {
    if (kind == AiEngineKind::codex) return std::make_unique<CodexAppServerParser>();
    return newParser();
}

QString engineShell() {
    const QString shell = envValue("SHELL");
    if (!shell.isEmpty()) return shell;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_shell && *pw->pw_shell)
        return QString::fromLocal8Bit(pw->pw_shell);
    return QStringLiteral("/bin/bash");
}

ShellCommand loginShellCommand(const QString& script, const QString& sudoUser) {
    if (!sudoUser.isEmpty())
        return {QStringLiteral("sudo"), {"-u", sudoUser, engineShell(), "-ilc", script}};
    return {engineShell(), {"-ilc", script}};
}

QCoro::Task<std::optional<QString>> AiEngineSpec::resolveExecutablePath(
    std::optional<QString> sudoUser) const {
    if (executable.isEmpty()) co_return std::nullopt;
    const ShellCommand cmd =
        loginShellCommand(QString::fromLatin1(kEnginePathPrefix) + "command -v " + executable,
                          sudoUser.value_or(envValue("SUDO_USER")));
    QProcess proc;
    proc.setStandardInputFile(QProcess::nullDevice());
    // A login shell's profile that never ends must not hold the lookup forever.
    constexpr int kLimitMs = 60000;
    // Starting is a fork and exec; only a missing shell fails it, at once.
    proc.start(cmd.program, cmd.args);
    if (!proc.waitForStarted(-1)) co_return std::nullopt;
    if (!co_await processFinished(proc, std::chrono::milliseconds(kLimitMs))) {
        proc.kill();
        proc.waitForFinished(1000);
        co_return std::nullopt;
    }
    if (proc.exitStatus() != QProcess::NormalExit || proc.exitCode() != 0) co_return std::nullopt;
    const QString out = QString::fromUtf8(proc.readAllStandardOutput()).trimmed();
    if (out.isEmpty()) co_return std::nullopt;
    co_return out.section('\n', 0, 0).trimmed();
}

QCoro::Task<bool> AiEngineSpec::isInstalled() const {
    if (executable.isEmpty()) co_return true;
    co_return (co_await resolveExecutablePath()).has_value();
}

// ---- model choices

std::optional<ModelChoice> modelChoiceOf(const QList<ModelChoice>& list, const QString& id) {
    for (const auto& c : list)
        if (c.id == id) return c;
    return std::nullopt;
}

QString modelLabelOf(const QList<ModelChoice>& list, const QString& id) {
    if (auto c = modelChoiceOf(list, id)) return c->label;
    return id;
}

QString modelLabelAny(const QString& id) {
    for (const auto* list :
         {&claudeModelChoices(), &codexModelChoices(), &antigravityModelChoices()})
        if (auto c = modelChoiceOf(*list, id)) return c->label;
    return id;
}

QString modelGlyphOf(const QList<ModelChoice>& list, const QString& id) {
    if (auto c = modelChoiceOf(list, id)) return c->glyph;
    if (id.isEmpty()) return QStringLiteral("?");
    return id.left(1).toUpper();
}

QString modelTierOf(const QString& model) {
    const QString lower = model.toLower();
    for (const char* tier : {"haiku", "sonnet", "opus", "fable"})
        if (lower.contains(QLatin1String(tier))) return QString::fromLatin1(tier);
    return model;
}

std::optional<QString> ladderUp(const QList<ModelChoice>& list, const QString& id) {
    for (qsizetype i = 0; i < list.size(); ++i)
        if (list[i].id == id)
            return i + 1 < list.size() ? std::optional(list[i + 1].id) : std::nullopt;
    return std::nullopt;
}

std::optional<QString> ladderDown(const QList<ModelChoice>& list, const QString& id) {
    for (qsizetype i = 0; i < list.size(); ++i)
        if (list[i].id == id) return i > 0 ? std::optional(list[i - 1].id) : std::nullopt;
    return std::nullopt;
}

// ---- log, rules file, answered models

void setEngineLog(EngineLog log) {
    logSink() = std::move(log);
}

void engineLog(const QString& line) {
    if (logSink()) logSink()(line);
}

std::optional<QString> codexRulesDir() {
    const QString codexHome = envValue("CODEX_HOME");
    if (!codexHome.isEmpty()) return codexHome + "/rules";
    const QString home = envValue("HOME");
    if (!home.isEmpty()) return home + "/.codex/rules";
    return std::nullopt;
}

void resetCodexRulesOnceForTest() {
    codexRulesOnce() = false;
}

QCoro::Task<> ensureCodexRules() {
    if (codexRulesOnce()) co_return;
    codexRulesOnce() = true;
    const auto dir = codexRulesDir();
    if (!dir) co_return;
    const QString path = *dir + "/corvane_url_open.rules";
    static const QByteArray kContent =
        "prefix_rule(pattern=[\"Start-Process\"], decision=\"allow\")\n";
    {
        QFile existing(path);
        if (existing.open(QIODevice::ReadOnly) && existing.readAll() == kContent) co_return;
    }
    QString error;
    if (!QDir().mkpath(*dir)) {
        error = "cannot create " + *dir;
    } else {
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            error = f.errorString();
        else if (f.write(kContent) != kContent.size() || !f.flush())
            error = f.errorString();
    }
    if (error.isEmpty())
        engineLog("codex rules: wrote " + path);
    else
        engineLog(QString::fromUtf8("codex rules: write failed — ") + error);
}

std::optional<QString> codexAnsweredModel(const QString& sessionId) {
    if (sessionId.isEmpty()) return std::nullopt;
    const QString root = qEnvironmentVariableIsSet("CODEX_HOME") ? envValue("CODEX_HOME")
                                                                 : envValue("HOME") + "/.codex";
    const QString sessions = root + "/sessions";
    if (!QFileInfo(sessions).isDir()) return std::nullopt;
    const QString suffix = "-" + sessionId + ".jsonl";
    QString found;
    int daysVisited = 0;
    for (const QString& y : digitDirsDescending(sessions)) {
        for (const QString& m : digitDirsDescending(sessions + "/" + y)) {
            for (const QString& d : digitDirsDescending(sessions + "/" + y + "/" + m)) {
                if (daysVisited++ >= 60) return std::nullopt;
                const QDir day(sessions + "/" + y + "/" + m + "/" + d);
                for (const QFileInfo& fi : day.entryInfoList(QDir::Files | QDir::NoDotAndDotDot)) {
                    const QString name = fi.fileName();
                    if (name.startsWith("rollout-") && name.endsWith(suffix)) {
                        found = fi.filePath();
                        break;
                    }
                }
                if (!found.isEmpty()) break;
            }
            if (!found.isEmpty()) break;
        }
        if (!found.isEmpty()) break;
    }
    if (found.isEmpty()) return std::nullopt;
    QFile f(found);
    if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
    QString model, effort;
    while (!f.atEnd()) {
        const QByteArray line = f.readLine();
        if (!line.contains("\"turn_context\"")) continue;
        const auto o = nlohmann::json::parse(line.toStdString(), nullptr, false);
        if (!o.is_object()) continue;
        auto type = o.find("type");
        auto payload = o.find("payload");
        if (type == o.end() || *type != "turn_context" || payload == o.end() ||
            !payload->is_object())
            continue;
        if (auto mv = payload->find("model"); mv != payload->end()) {
            const QString m = jsonAsText(*mv).trimmed();
            if (!m.isEmpty()) model = m;
        }
        QString e;
        if (auto ev = payload->find("effort"); ev != payload->end()) e = jsonAsText(*ev).trimmed();
        effort = (e.isEmpty() || e == "null") ? QString() : e;
    }
    if (model.isEmpty()) return std::nullopt;
    if (effort.isEmpty()) return model;
    return model + QString::fromUtf8(" · ") + effort;
}

std::optional<QString> antigravityAnsweredModel(const QString& conversationId) {
    if (conversationId.isEmpty()) return std::nullopt;
    const QString dir = envValue("HOME") + "/.gemini/antigravity-cli/log";
    if (!QFileInfo(dir).isDir()) return std::nullopt;
    QStringList names;
    for (const QFileInfo& fi : QDir(dir).entryInfoList(QDir::Files | QDir::NoDotAndDotDot)) {
        const QString name = baseName(fi.filePath());
        if (name.startsWith("cli-") && name.endsWith(".log")) names << name;
    }
    std::sort(names.begin(), names.end(), std::greater<>());
    static const QRegularExpression pattern(
        QStringLiteral(R"re(selected model override to backend: label="([^"]+)")re"));
    for (qsizetype i = 0; i < names.size() && i < 40; ++i) {
        QFile f(dir + "/" + names[i]);
        if (!f.open(QIODevice::ReadOnly)) continue;
        const QString text = QString::fromUtf8(f.readAll());
        if (!text.contains(conversationId)) continue;
        std::optional<QString> answer;
        for (auto it = pattern.globalMatch(text); it.hasNext();) {
            const QString label = it.next().captured(1).trimmed();
            if (!label.isEmpty()) answer = label;
        }
        return answer;
    }
    return std::nullopt;
}

}  // namespace vq::app
