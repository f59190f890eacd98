#include "ai/rules/rule_gate.h"
#include "util/u8.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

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

QString resolvedPath(const QString& normalized) {
    if (!normalized.startsWith('/')) return normalized;
    // Walk up to the longest part that exists, resolve it, and put the rest back on.
    QString head = normalized;
    QStringList tail;
    while (head.size() > 1 && !QFileInfo::exists(head)) {
        const qsizetype cut = head.lastIndexOf('/');
        tail.prepend(head.mid(cut + 1));
        head = cut == 0 ? QStringLiteral("/") : head.left(cut);
    }
    QString real = QFileInfo(head).canonicalFilePath();
    if (real.isEmpty()) real = head;
    if (tail.isEmpty()) return real;
    return normalizePath((real == "/" ? QString() : real) + "/" + tail.join('/'), {});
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
        const QStringList paths = pathsOf(input);
        const QString guard = QStringLiteral("public-host-path-guard");
        const QString outsideChange = u8("내 폴더 밖의 파일은 고치거나 지울 수 없습니다");
        if (mutating && paths.isEmpty())
            return deny(guard, outsideChange, u8("허용 범위 밖 변경·삭제"),
                        u8("(경로를 알 수 없는 변경 도구: ") + tool + ")");
        for (const QString& p : paths) {
            const QString lexical = normalizePath(p, call.cwd);
            const QString n = lexical.isEmpty() ? QString() : resolvedPath(lexical);
            const auto under = [&n](const QStringList& list) {
                for (const QString& r : list)
                    if (isUnder(n, r)) return true;
                return false;
            };
            if (!n.isEmpty() && under(blocked))
                return deny(guard, u8("대화 기록 폴더는 열거나 고칠 수 없습니다"),
                            u8("대화 기록 폴더 접근"), p);
            if (n.isEmpty() || !under(roots)) {
                const QString subject = p.trimmed().isEmpty() ? u8("(빈 경로)") : p;
                return mutating ? deny(guard, outsideChange, u8("허용 범위 밖 변경·삭제"), subject)
                                : deny(guard, u8("내 폴더 밖의 파일은 열 수 없습니다"),
                                       u8("허용 범위 밖 경로"), subject);
            }
        }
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
