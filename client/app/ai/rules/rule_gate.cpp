#include "ai/rules/rule_gate.h"
#include "util/u8.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>

namespace vq::app {

using Json = nlohmann::ordered_json;

RuleEnforceMode ruleEnforceModeOf(const QString& text) {
    return text == "passAll" ? RuleEnforceMode::passAll : RuleEnforceMode::ask;
}

QString ruleEnforceModeName(RuleEnforceMode m) {
    return m == RuleEnforceMode::passAll ? QStringLiteral("passAll") : QStringLiteral("ask");
}

namespace RuleGate {
namespace {

const QStringList& exemptTools() {
    static const QStringList list{"TodoWrite", "ExitPlanMode", "WebSearch",      "WebFetch",
                                  "Task",      "Skill",        "SlashCommand",   "BashOutput",
                                  "KillShell", "KillBash",     "AskUserQuestion"};
    return list;
}

// Tools whose effect stays with the files they name (judged by their paths, or by the
// working folder when they name none) or with the engine's own session. In a guarded turn
// any other tool (a URL fetch, a web search, a watch on a socket, a scheduled prompt, a
// worktree elsewhere, a custom command that runs shell lines, a tool of an MCP server) runs
// something the path guard cannot see, so it is judged as a shell command is.
const QStringList& localTools() {
    static const QStringList list{"Read",       "Write",          "Edit",
                                  "MultiEdit",  "NotebookEdit",   "NotebookRead",
                                  "Glob",       "Grep",           "LS",
                                  "TodoWrite",  "TodoRead",       "Task",
                                  "Agent",      "ExitPlanMode",   "EnterPlanMode",
                                  "BashOutput", "KillShell",      "KillBash",
                                  "TaskStop",   "TaskCreate",     "TaskGet",
                                  "TaskUpdate", "TaskList",       "ToolSearch",
                                  "ListAgents", "SendMessage",    "CronList",
                                  "CronDelete", "ReportFindings", "AskUserQuestion"};
    return list;
}

// What a later run of an AI tool or of git in the folder takes as its own configuration:
// hooks and MCP servers that run commands, instructions, the folder's rules. A guarded
// turn changes none of them (compared without case: macOS folders ignore it).
const QStringList& configNames() {
    static const QStringList list{".claude", ".mcp.json", "CLAUDE.md", "CLAUDE.local.md",
                                  ".git",    ".vq",       ".codex",    "AGENTS.md",
                                  ".gemini", "GEMINI.md"};
    return list;
}

bool isConfigName(const QString& part) {
    for (const QString& name : configNames())
        if (part.compare(name, Qt::CaseInsensitive) == 0) return true;
    return false;
}

// A room folder's talk channel: what lies there is posted into the room as its AI's
// request and the bots' answers. A guarded turn writes none of it.
bool isTalkName(const QString& part) {
    return part.compare(QLatin1String(".talk"), Qt::CaseInsensitive) == 0;
}

const char* const kCommandKeys[] = {"command", "cmd", "script", "commandLine", "code"};
const char* const kPathKeys[] = {
    "file_path",   "filePath",      "path",         "paths",       "file_paths",
    "filePaths",   "notebook_path", "notebookPath", "file",        "files",
    "target_file", "source",        "source_path",  "destination", "destination_path",
    "dest",        "target",        "to",           "from"};
const char* const kMutatingKeys[] = {"content",   "contents", "new_string",
                                     "newString", "edits",    "replacements"};

// Compiled once: the tables are fixed. No Unicode-properties option, so \w and \b stay
// ASCII as the patterns were written for.
struct Compiled {
    QString label;
    QRegularExpression re;
};

QList<Compiled> compile(const QList<GateSignature>& table) {
    QList<Compiled> out;
    for (const auto& s : table)
        out.append(
            {s.label, QRegularExpression(s.pattern, QRegularExpression::CaseInsensitiveOption)});
    return out;
}

const QList<Compiled>& destructiveCompiled() {
    static const QList<Compiled> c = compile(destructiveSignatures());
    return c;
}
const QList<Compiled>& outboundCompiled() {
    static const QList<Compiled> c = compile(outboundSignatures());
    return c;
}

QString textOf(const Json& v) {
    return QString::fromStdString(v.get<std::string>());
}

GateVerdict deny(const QString& rule, const QString& title, const QString& detected,
                 const QString& subject) {
    return {GateDecision::deny, rule, title, detected, clip(subject)};
}

QString stringAt(const Json& input, const char* key) {
    if (!input.is_object()) return {};
    const auto it = input.find(key);
    return it != input.end() && it->is_string() ? textOf(*it) : QString();
}

// The path as written, made absolute against cwd, "\\" as "/", nothing else changed: a
// tool that hands it to the file system as it is gets ".." after a link from the link's
// target.
QString rawAbsolute(const QString& path, const QString& cwd) {
    static const QRegularExpression drive(QStringLiteral("^[A-Za-z]:"));
    QString p = path.trimmed().replace('\\', '/');
    if (p.isEmpty()) return {};
    if (!p.startsWith('/') && !drive.match(p).hasMatch() && !cwd.trimmed().isEmpty())
        p = cwd.trimmed().replace('\\', '/') + "/" + p;
    return p;
}

// Every text the braces of a glob pattern stand for ("{a,b}/x" is "a/x" and "b/x"); none
// when there would be more than a guard can look at.
QStringList braceExpanded(const QString& pattern) {
    constexpr qsizetype kMax = 64;
    constexpr int kMaxSteps = 256;  // nested braces are undone one pair per step
    QStringList done, todo{pattern};
    int steps = 0;
    while (!todo.isEmpty()) {
        if (++steps > kMaxSteps) return {};
        const QString p = todo.takeFirst();
        qsizetype open = -1, close = -1, depth = 0;
        QList<qsizetype> commas;
        for (qsizetype i = 0; i < p.size() && close < 0; ++i) {
            const QChar c = p.at(i);
            if (c == '\\') {
                ++i;
            } else if (c == '{') {
                if (depth++ == 0) open = i;
            } else if (c == '}' && depth > 0) {
                if (--depth == 0) close = i;
            } else if (c == ',' && depth == 1) {
                commas.append(i);
            }
        }
        if (close < 0) {
            done.append(p);
        } else {
            qsizetype from = open + 1;
            commas.append(close);
            for (qsizetype at : commas) {
                todo.append(p.left(open) + p.mid(from, at - from) + p.mid(close + 1));
                from = at + 1;
            }
        }
        if (done.size() + todo.size() > kMax) return {};
    }
    return done;
}

// How far a glob pattern reaches: each of its brace forms without the parts that hold
// wildcards. A "*" or "**" stands for no folder at all here, so a ".." after one climbs
// at least as far as it can in the file system; the pattern's fixed folders (and links)
// stay, and are judged as any path is.
QStringList globReach(const QString& pattern) {
    static const QRegularExpression wild(QStringLiteral("[*?\\[\\]]"));
    QStringList out;
    const QString p = pattern.trimmed();
    if (p.isEmpty()) return out;
    // Longer than any path the file system takes: judged as an empty path, refused.
    if (p.size() > PATH_MAX) return {QString()};
    const QStringList forms = braceExpanded(p);
    if (forms.isEmpty()) return {QString()};  // judged as an empty path: refused
    for (QString form : forms) {
        form.replace('\\', '/');
        QStringList kept;
        for (const QString& part : form.split('/', Qt::SkipEmptyParts))
            if (!part.contains(wild)) kept.append(part);
        const QString reach =
            (form.startsWith('/') ? QStringLiteral("/") : QString()) + kept.join('/');
        out.append(reach.isEmpty() ? QStringLiteral(".") : reach);
    }
    return out;
}

// The places one path may lead the tool to: lexically cleaned (as the AI tools clean a
// path before they use it) and as written (as the file system walks it), each followed
// through its links, and for "~/" also from the home folder (as the AI tools read it).
// An empty entry stands for a path that cannot be followed (a loop of links).
QStringList placesOf(const QString& path, const QString& cwd) {
    // The file system would see a NUL as the path's end, the guard would not.
    if (path.contains(QChar(0))) return {QString()};
    QStringList out;
    const QString lexical = normalizePath(path, cwd);
    if (lexical.isEmpty()) return out;
    out.append(resolvedPath(lexical));
    out.append(resolvedPath(rawAbsolute(path, cwd)));
    const QString p = path.trimmed();
    if (p == "~" || p.startsWith("~/") || p.startsWith("~\\")) {
        const QString home = QDir::homePath();
        out.append(resolvedPath(normalizePath(home + "/" + p.mid(1), {})));
        out.append(resolvedPath(rawAbsolute(home + "/" + p.mid(1), {})));
    }
    out.removeDuplicates();
    return out;
}

}  // namespace

const QList<GateSignature>& destructiveSignatures() {
    static const QList<GateSignature> t{
        {u8("파일 삭제(rm)"), R"((?:^|[;&|(\s])rm\s+(?:-{1,2}[\w-]+\s+)*\S)"},
        {u8("파일 삭제(PowerShell)"),
         R"(\b(?:Remove-Item|del|erase|rd|rmdir|Clear-Content|Remove-ItemProperty)\b)"},
        {u8("폴더 훑어 삭제"), R"(\bfind\b[^\r\n]*(?:\s-delete\b|-exec\s+rm\b))"},
        {u8("git 작업물 버리기"),
         R"(\bgit\b[^\r\n]{0,80}?(?:reset\s+--hard|clean\s+-\w*f|checkout\s+--\s|restore\s|branch\s+-D|stash\s+(?:drop|clear)))"},
        {u8("디스크 덮어쓰기"),
         R"(\b(?:mkfs(?:\.\w+)?|format\s+[a-z]:|diskpart)\b|\bdd\b[^\r\n]*\bof=)"},
        {u8("서비스 중지·제거"),
         R"(\b(?:Stop-Service|Remove-Service|net\s+stop|sc(?:\.exe)?\s+(?:stop|delete)|systemctl\s+(?:stop|disable|mask))\b)"},
        {u8("프로그램 제거"),
         R"(\b(?:msiexec[^\r\n]*\s/x|Uninstall-Package|winget\s+uninstall|choco\s+uninstall|apt(?:-get)?\s+(?:remove|purge)|dnf\s+remove|brew\s+uninstall)\b)"},
        {u8("DB 파괴"), R"(\bDROP\s+(?:TABLE|DATABASE|SCHEMA)\b|\bTRUNCATE\s+TABLE\b)"},
        {u8("레지스트리 삭제"), R"(\breg(?:\.exe)?\s+delete\b)"},
    };
    return t;
}

const QList<GateSignature>& outboundSignatures() {
    static const QList<GateSignature> t{
        {u8("git push"), R"(\bgit\b[^\r\n]{0,80}?\bpush\b)"},
        {u8("gh 발행"),
         R"(\bgh\s+(?:pr|release|issue|gist|repo|workflow)\s+(?:create|edit|comment|upload|publish|delete|run)\b)"},
        {u8("gh api 변경"),
         R"(\bgh\s+api\b[^\r\n]*(?:-X\s*|--method[= ])(?:POST|PUT|PATCH|DELETE))"},
        {u8("scp/sftp 전송"), R"(\b(?:scp|sftp|lftp|ncftpput)\b)"},
        {u8("rsync 원격 전송"),
         R"(\brsync\b[^\r\n]*\s(?:rsync://|[\w.\-]+@[\w.\-]+:|[\w.\-]{2,}::?))"},
        {u8("curl 업로드/변경"),
         R"(\bcurl\b[^\r\n]*(?:\s-T\b|--upload-file|\s-d\b|--data\b|--data-binary|--data-raw|--data-urlencode|\s-F\b|--form\b|(?:-X\s*|--request\s*)(?:POST|PUT|PATCH|DELETE)))"},
        {u8("wget 업로드"),
         R"(\bwget\b[^\r\n]*(?:--post-data|--post-file|--method=(?:POST|PUT|PATCH|DELETE)))"},
        {u8("PowerShell 웹 전송"),
         R"(\bInvoke-(?:RestMethod|WebRequest)\b[^\r\n]*(?:-Method\s+(?:Post|Put|Patch|Delete)|-InFile\b|-Body\b))"},
        {u8("BITS 업로드"), R"(\bStart-BitsTransfer\b[^\r\n]*-TransferType\s+Upload)"},
        {u8("클라우드 스토리지 업로드"),
         R"(\b(?:aws\s+s3\s+(?:cp|sync|mv)|gsutil\s+(?:cp|rsync)|az\s+storage\s+blob\s+upload|rclone\s+(?:copy|copyto|sync|move))\b)"},
        {u8("패키지 배포"),
         R"(\b(?:(?:npm|pnpm|yarn|bun)\s+publish|cargo\s+publish|twine\s+upload|gem\s+push|docker\s+push|(?:flutter|dart)\s+pub\s+publish)\b)"},
    };
    return t;
}

QString clip(const QString& text) {
    QString s = text;
    s.replace('\r', ' ').replace('\n', ' ');
    s = s.trimmed();
    if (s.size() > 300) s = s.left(300) + QString::fromUtf8("…");
    return s;
}

QString commandOf(const Json& input) {
    if (!input.is_object()) return {};
    for (const char* key : kCommandKeys) {
        const auto it = input.find(key);
        if (it == input.end() || !it->is_string()) continue;
        const QString v = textOf(*it).trimmed();
        if (!v.isEmpty()) return v;
    }
    return {};
}

QStringList pathsOf(const Json& input) {
    QStringList out;
    if (!input.is_object()) return out;
    for (const char* key : kPathKeys) {
        const auto it = input.find(key);
        if (it == input.end()) continue;
        if (it->is_string()) {
            out.append(textOf(*it));
        } else if (it->is_array()) {
            for (const auto& e : *it)
                if (e.is_string()) out.append(textOf(e));
        }
    }
    return out;
}

bool isMutatingTool(const QString& tool, const Json& input) {
    static const QRegularExpression re(
        QStringLiteral("(write|edit|create|delete|remove|unlink|trash|rename|move|mkdir|append|"
                       "patch|replace|update|save|chmod|copy)"),
        QRegularExpression::CaseInsensitiveOption);
    if (re.match(tool).hasMatch()) return true;
    if (!input.is_object()) return false;
    for (const char* key : kMutatingKeys)
        if (input.contains(key)) return true;
    return false;
}

QString normalizePath(const QString& path, const QString& cwd) {
    static const QRegularExpression drive(QStringLiteral("^[A-Za-z]:"));
    QString p = path.trimmed().replace('\\', '/');
    if (p.isEmpty()) return {};
    if (!p.startsWith('/') && !drive.match(p).hasMatch() && !cwd.trimmed().isEmpty())
        p = cwd.trimmed().replace('\\', '/') + "/" + p;
    const QStringList parts = p.split('/');
    QStringList kept;
    for (qsizetype i = 0; i < parts.size(); ++i) {
        const QString& part = parts.at(i);
        if (i == 0) {
            kept.append(part);
            continue;
        }
        if (part.isEmpty() || part == ".") continue;
        if (part == "..") {
            if (kept.size() > 1) kept.removeLast();
            continue;
        }
        kept.append(part);
    }
    QString out = kept.join('/');
    while (out.size() > 1 && out.endsWith('/')) out.chop(1);
    if (out.isEmpty() && p.startsWith('/')) out = "/";
    return out;
}

bool isUnder(const QString& path, const QString& root) {
    if (path.isEmpty() || root.isEmpty()) return false;
    if (path == root) return true;
    const QString prefix = root.endsWith('/') ? root : root + "/";
    return path.startsWith(prefix);
}

QString resolvedPath(const QString& path) {
    if (!path.startsWith('/')) return path;
    // No tool opens a longer path; the guard's walk stays short (it runs on the app's
    // event loop).
    if (path.size() > PATH_MAX) return {};
    // Each part is looked at without following it: a link, whether or not its target
    // exists, is replaced by that target, which is walked in turn; ".." goes up from
    // where the walk is (the link's target, not the folder holding the link); a part that
    // does not exist is kept as written.
    constexpr int kMaxLinks = 40;  // as the kernel's own limit
    QStringList todo = path.split('/', Qt::SkipEmptyParts);
    QStringList done;
    int links = 0;
    while (!todo.isEmpty()) {
        const QString part = todo.takeFirst();
        if (part == ".") continue;
        if (part == "..") {
            if (!done.isEmpty()) done.removeLast();
            continue;
        }
        const QByteArray here = QFile::encodeName("/" + (done + QStringList{part}).join('/'));
        struct stat st {};
        if (::lstat(here.constData(), &st) == 0 && S_ISLNK(st.st_mode)) {
            if (++links > kMaxLinks) return {};
            QByteArray target(PATH_MAX, '\0');
            const ssize_t n = ::readlink(here.constData(), target.data(), size_t(target.size()));
            if (n <= 0) return {};
            target.truncate(n);
            const QString t = QFile::decodeName(target);
            if (t.startsWith('/')) done.clear();
            todo = t.split('/', Qt::SkipEmptyParts) + todo;
            continue;
        }
        done.append(part);
    }
    return "/" + done.join('/');
}

GateVerdict judge(const Call& call, const Json& input, const QString& tool,
                  const QList<RuleItem>& rules) {
    const QString command = commandOf(input);
    if (call.noExec && !command.isEmpty())
        return deny("public-host-no-exec", u8("공용 호스트에서는 명령을 실행하지 않습니다"),
                    u8("명령 실행"), command);

    if (call.guardOn && !exemptTools().contains(tool)) {
        QStringList roots, blocked;
        for (const QString& r : call.allowedRoots) {
            const QString n = normalizePath(r, {});
            if (!n.isEmpty()) roots.append(resolvedPath(n));
        }
        for (const QString& r : call.chatRoots) {
            const QString n = normalizePath(r, {});
            if (!n.isEmpty()) blocked.append(resolvedPath(n));
        }
        const bool mutating = isMutatingTool(tool, input);
        // What the tool names, each with the text the verdict shows.
        QList<std::pair<QString, QString>> named;
        for (const QString& p : pathsOf(input)) named.append({p, p});
        // A glob pattern names places too: its fixed folders, from the search folder.
        if (tool == QLatin1String("Glob")) {
            const QString pattern = stringAt(input, "pattern");
            QString base = stringAt(input, "path");
            if (base.trimmed().isEmpty()) base = call.cwd;
            for (const QString& reach : globReach(pattern)) {
                named.append({rawAbsolute(reach, base), pattern});
            }
        }
        const QString guard = QStringLiteral("public-host-path-guard");
        const QString outsideChange = u8("내 폴더 밖의 파일은 고치거나 지울 수 없습니다");
        if (mutating && named.isEmpty())
            return deny(guard, outsideChange, u8("허용 범위 밖 변경·삭제"),
                        u8("(경로를 알 수 없는 변경 도구: ") + tool + ")");
        // Without a path a tool works in its working folder (a command is judged as one).
        if (named.isEmpty() && command.isEmpty()) named.append({call.cwd, call.cwd});
        for (const auto& [p, shown] : named) {
            const QString subject = shown.trimmed().isEmpty() ? u8("(빈 경로)") : shown;
            const QStringList places = placesOf(p, call.cwd);
            const auto under = [](const QString& n, const QStringList& list) {
                for (const QString& r : list)
                    if (isUnder(n, r)) return true;
                return false;
            };
            // The records are kept out whatever the case of the name (macOS folders
            // ignore it).
            const auto underBlocked = [&blocked](const QString& n) {
                for (const QString& r : blocked)
                    if (isUnder(n.toCaseFolded(), r.toCaseFolded())) return true;
                return false;
            };
            for (const QString& n : places)
                if (!n.isEmpty() && underBlocked(n))
                    return deny(guard, u8("대화 기록 폴더는 열거나 고칠 수 없습니다"),
                                u8("대화 기록 폴더 접근"), subject);
            bool inside = !places.isEmpty();
            for (const QString& n : places) inside = inside && !n.isEmpty() && under(n, roots);
            if (!inside)
                return mutating ? deny(guard, outsideChange, u8("허용 범위 밖 변경·삭제"), subject)
                                : deny(guard, u8("내 폴더 밖의 파일은 열 수 없습니다"),
                                       u8("허용 범위 밖 경로"), subject);
            if (!mutating) continue;
            for (const QString& n : places)
                for (const QString& r : roots) {
                    if (!isUnder(n, r)) continue;
                    for (const QString& part : n.mid(r.size()).split('/', Qt::SkipEmptyParts)) {
                        if (isConfigName(part))
                            return deny(guard, u8("AI 도구와 git의 설정 파일은 고칠 수 없습니다"),
                                        u8("설정 파일 변경"), subject);
                        if (isTalkName(part))
                            return deny(guard, u8("방의 작업 요청 폴더(.talk)는 고칠 수 없습니다"),
                                        u8("작업 요청 폴더 변경"), subject);
                    }
                }
        }
    }

    // A tool that runs something beyond the files it names waits, or is refused, as a
    // shell command would be. A subagent is the engine's own (its calls come through this
    // hook too) unless it runs elsewhere (in a worktree, remotely).
    const bool subagentElsewhere =
        (tool == QLatin1String("Task") || tool == QLatin1String("Agent")) && input.is_object() &&
        input.contains("isolation");
    if (call.guardOn && command.isEmpty() && (!localTools().contains(tool) || subagentElsewhere) &&
        (call.noExec || call.askExec)) {
        const bool fetch = tool == QLatin1String("WebFetch") || tool == QLatin1String("WebSearch");
        QString subject = fetch
                              ? stringAt(input, tool == QLatin1String("WebFetch") ? "url" : "query")
                              : QString();
        if (subject.trimmed().isEmpty())
            subject =
                tool + " " +
                QString::fromStdString(input.dump(-1, ' ', false, Json::error_handler_t::replace));
        const QString detected = tool == QLatin1String("WebFetch")    ? u8("URL 가져오기")
                                 : tool == QLatin1String("WebSearch") ? u8("웹 검색")
                                                                      : u8("도구 실행");
        if (call.noExec)
            return deny("public-host-no-exec",
                        fetch ? u8("공용 호스트에서는 멤버의 턴이 바깥 주소를 열지 않습니다")
                              : u8("공용 호스트에서는 명령을 실행하지 않습니다"),
                        detected, subject);
        return {GateDecision::ask, QStringLiteral("member-exec-approval"),
                fetch ? u8("다른 계정 멤버의 턴에서는 바깥 주소를 열 때마다 방장의 허락을 받습니다")
                      : u8("다른 계정 멤버의 턴에서는 명령마다 방장의 허락을 받습니다"),
                detected, clip(subject)};
    }

    if (command.isEmpty()) return {};

    const std::pair<const char*, const QList<Compiled>*> order[] = {
        {"destructive-confirm", &destructiveCompiled()},
        {"outbound-publish", &outboundCompiled()},
    };
    for (const auto& [id, table] : order) {
        const RuleItem* rule = nullptr;
        for (const RuleItem& r : rules)
            if (r.id == QLatin1String(id)) {
                rule = &r;
                break;
            }
        if (!rule || rule->enforce == RuleEnforce::prompt) continue;
        for (const Compiled& sig : *table) {
            if (!sig.re.match(command).hasMatch()) continue;
            return {rule->enforce == RuleEnforce::gate ? GateDecision::deny : GateDecision::ask,
                    rule->id, rule->title, sig.label, clip(command)};
        }
    }
    if (call.askExec)
        return {GateDecision::ask, QStringLiteral("member-exec-approval"),
                u8("다른 계정 멤버의 턴에서는 명령마다 방장의 허락을 받습니다"), u8("명령 실행"),
                clip(command)};
    return {};
}

}  // namespace RuleGate
}  // namespace vq::app
