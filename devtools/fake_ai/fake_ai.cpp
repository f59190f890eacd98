// corvane_fake_ai: a stand-in for the AI command-line tools, for tests. It speaks the
// output dialect of the tool it was called as (claude, codex, gemini, agy; else
// FAKE_AI_DIALECT; else plain lines) and plays a scenario:
//
//   1. FAKE_AI_SCENARIO (a JSON file), else the scenario a prompt line "SCENARIO: <name>"
//      names (built in, or <name>.json beside this program), else the default answer
//      ("fake-<dialect>: " + the prompt's last non-blank line, one Bash action, a model,
//      usage, a session for codex and agy).
//   2. Standard input is read to its end first ("talk_first": output before that).
//   3. One JSON line per call goes to FAKE_AI_LOG, else fake_ai.log beside this program
//      (sudo's env_reset drops variables): argv, cwd, uid, pid, pgid, grandchild pids,
//      the *_BASE_URL, *_API_KEY, CODEX_HOME and HOME variables, the prompt.
//
// Scenario: {"steps": [...], "exit": n, "signal": n, "talk_first": bool,
//            "cases": [{"when": <prompt substring>, "model": m, "steps": [...], "exit": n,
//                       "signal": n}]}
// (the first case whose "when" the prompt contains, and whose "model" when it has one is
// the --model asked for, replaces steps, exit and signal).
// Steps: {"text": t, "form": f}, {"tool": name, "input": {...}, "form": f},
// {"result": t, "form": f}, {"session": id}, {"model": m}, {"usage": {"input": n,
// "cached": n}}, {"sleep_ms": n}, {"stderr": t}, {"raw": line}, {"raw_hex": hex,
// "split": k}, {"huge_line": bytes}, {"grandchild": true}, {"hang": true},
// {"fail_resume": true}, {"via_base_url": true}, {"app_server": notification}.
// Forms pick among the shapes a dialect has: claude text "deltas" (default), "block",
// "subagent", "synthetic"; codex text/tool "item" (default), "item_type", "msg",
// "app_server"; agy tool "indexed" (default), "unindexed", agy result "object"
// (default), "plain". FAKE_AI_DIALECT=codex-app-server renders codex's app-server
// notifications, one per line.
//
// Hooks: given "--settings FILE" (claude), every tool step whose name the PreToolUse
// matcher matches first runs the hook's command (sh -c, the event on stdin). Exit 2 or
// a "deny" answer refuses the call; otherwise a Bash call runs its command in the
// working folder. Each decision lands in the log line's "hooks" list.
#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <regex>

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

std::string g_dialect;     // claude, codex, gemini, agy, plain
bool g_appServer = false;  // codex's app-server notifications as lines
std::string g_self;        // path of this program
std::vector<std::string> g_argv;
std::string g_prompt;
std::string g_model;
std::string g_effort;
std::string g_resume;  // session asked to resume
std::string g_session;
bool g_toolsOff = false;                // --tools ""
std::vector<std::string> g_disallowed;  // --disallowedTools names
std::vector<long> g_grandchildren;
std::string g_settings;        // --settings FILE
json g_hooks = json::array();  // what the hooks decided
bool g_logged = false;
json g_usage = json{{"input", 10}, {"cached", 0}};
std::string g_out;  // pending standard output
int g_toolSeq = 0;
int g_stepIndex = 0;
std::string g_lastText;  // the last text said, so that a result repeats nothing

void flushOut() {
    size_t off = 0;
    while (off < g_out.size()) {
        const ssize_t n = ::write(1, g_out.data() + off, g_out.size() - off);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            break;
        }
        off += static_cast<size_t>(n);
    }
    g_out.clear();
}

void emit(const std::string& line) {
    g_out += line;
    g_out += '\n';
    if (g_out.size() > (1u << 16)) flushOut();
}

void emitJson(const json& j) {
    emit(j.dump(-1, ' ', false, json::error_handler_t::replace));
}

std::string besideSelf(const std::string& name) {
    return (fs::path(g_self).parent_path() / name).string();
}

std::string envOr(const char* name, const std::string& dflt = {}) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : dflt;
}

void writeLog() {
    if (g_logged) return;
    g_logged = true;
    json line;
    line["dialect"] = g_dialect;
    line["argv"] = g_argv;
    std::error_code ec;
    line["cwd"] = fs::current_path(ec).string();
    line["uid"] = ::getuid();
    line["pid"] = ::getpid();
    line["pgid"] = ::getpgrp();
    line["sid"] = ::getsid(0);
    line["grandchildren"] = g_grandchildren;
    line["hooks"] = g_hooks;
    json env = json::object();
    for (char** e = environ; *e; ++e) {
        std::string kv(*e);
        const auto eq = kv.find('=');
        if (eq == std::string::npos) continue;
        const std::string k = kv.substr(0, eq);
        auto endsWith = [&](const std::string& s) {
            return k.size() >= s.size() && k.compare(k.size() - s.size(), s.size(), s) == 0;
        };
        if (endsWith("_BASE_URL") || endsWith("_API_KEY") || k == "CODEX_HOME" || k == "HOME")
            env[k] = kv.substr(eq + 1);
    }
    line["env"] = env;
    line["prompt"] = g_prompt;
    const std::string path = envOr("FAKE_AI_LOG", besideSelf("fake_ai.log"));
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) return;
    ::fchmod(fd, 0666);  // a later run as another user appends too
    const std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
}

std::string readAll(int fd) {
    std::string s;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        s.append(buf, static_cast<size_t>(n));
    }
    return s;
}

std::string lastNonBlankLine(const std::string& text) {
    std::istringstream in(text);
    std::string line, last;
    while (std::getline(in, line)) {
        const auto b = line.find_first_not_of(" \t\r");
        if (b != std::string::npos) last = line.substr(b, line.find_last_not_of(" \t\r") - b + 1);
    }
    return last;
}

std::string defaultModel() {
    if (!g_model.empty()) return g_model;
    if (g_dialect == "claude") return "claude-fake-sonnet";
    if (g_dialect == "codex") return "gpt-fake";
    if (g_dialect == "agy") return "gemini-3.8-flash-medium";
    return "fake";
}

std::string newSession() {
    char buf[64];
    std::snprintf(buf, sizeof buf, "fake-%ld-%ld", static_cast<long>(::getpid()),
                  static_cast<long>(std::time(nullptr)));
    return buf;
}

// ---- logs the real tools keep, which the app reads back

void writeCodexRollout() {
    if (g_session.empty()) return;
    const std::string root =
        std::getenv("CODEX_HOME") ? envOr("CODEX_HOME") : envOr("HOME") + "/.codex";
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    char day[32], stamp[32];
    std::strftime(day, sizeof day, "%Y/%m/%d", &tm);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H-%M-%S", &tm);
    const fs::path dir = fs::path(root) / "sessions" / day;
    std::error_code ec;
    fs::create_directories(dir, ec);
    std::ofstream f(dir / ("rollout-" + std::string(stamp) + "-" + g_session + ".jsonl"),
                    std::ios::app);
    f << json{{"type", "session_meta"}, {"payload", {{"id", g_session}}}}.dump() << "\n";
    json ctx{{"model", g_model.empty() ? "gpt-5.5" : g_model}};
    ctx["effort"] = g_effort.empty() ? json(nullptr) : json(g_effort);
    f << json{{"type", "turn_context"}, {"payload", ctx}}.dump() << "\n";
}

void writeAgyLog() {
    if (g_session.empty()) return;
    const fs::path dir = fs::path(envOr("HOME")) / ".gemini" / "antigravity-cli" / "log";
    std::error_code ec;
    fs::create_directories(dir, ec);
    char name[64];
    std::snprintf(name, sizeof name, "cli-%ld-%ld.log", static_cast<long>(std::time(nullptr)),
                  static_cast<long>(::getpid()));
    std::ofstream f(dir / name);
    f << "conversation " << g_session << " started\n";
    f << "selected model override to backend: label=\"" << defaultModel() << "\"\n";
}

// ---- each dialect's vocabulary

void sayInit() {
    if (g_appServer) return;
    if (g_dialect == "claude") {
        emitJson({{"type", "system"},
                  {"subtype", "init"},
                  {"session_id", g_session},
                  {"model", defaultModel()}});
    } else if (g_dialect == "codex") {
        emitJson({{"type", "thread.started"}, {"thread_id", g_session}});
        emitJson({{"type", "turn.started"}});
    } else if (g_dialect == "agy") {
        emitJson({{"event", "init"},
                  {"conversation_id", g_session},
                  {"init", {{"model", defaultModel()}}}});
    }
}

void sayText(const std::string& text, const std::string& formAsked) {
    const std::string form = g_appServer ? "app_server" : formAsked;
    g_lastText = text;
    if (g_dialect == "claude") {
        const std::string model = form == "synthetic"  ? "<synthetic>"
                                  : form == "subagent" ? "claude-fake-subagent"
                                                       : defaultModel();
        json msg{{"model", model},
                 {"role", "assistant"},
                 {"content", json::array({{{"type", "text"}, {"text", text}}})}};
        json line{{"type", "assistant"}, {"message", msg}};
        if (form == "subagent") line["parent_tool_use_id"] = "toolu_parent";
        if (form == "deltas" || form.empty()) {
            emitJson({{"type", "stream_event"},
                      {"event",
                       {{"type", "content_block_start"},
                        {"index", 0},
                        {"content_block", {{"type", "text"}, {"text", ""}}}}}});
            for (size_t i = 0; i < text.size();) {
                size_t n = std::min<size_t>(8, text.size() - i);
                while (i + n < text.size() &&
                       (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80)
                    ++n;
                emitJson({{"type", "stream_event"},
                          {"event",
                           {{"type", "content_block_delta"},
                            {"index", 0},
                            {"delta", {{"type", "text_delta"}, {"text", text.substr(i, n)}}}}}});
                i += n;
            }
        }
        emitJson(line);
    } else if (g_dialect == "codex") {
        const std::string id = "item_" + std::to_string(g_toolSeq++);
        if (form == "msg") {
            emitJson({{"id", "0"}, {"msg", {{"type", "agent_message"}, {"message", text}}}});
        } else if (form == "item_type") {
            emitJson({{"type", "item.completed"},
                      {"item", {{"id", id}, {"item_type", "agent_message"}, {"message", text}}}});
        } else if (form == "app_server") {
            emitJson(
                {{"method", "item/completed"},
                 {"params", {{"item", {{"id", id}, {"type", "agentMessage"}, {"text", text}}}}}});
        } else {
            emitJson({{"type", "item.started"},
                      {"item", {{"id", id}, {"type", "agent_message"}, {"text", text}}}});
            emitJson({{"type", "item.completed"},
                      {"item", {{"id", id}, {"type", "agent_message"}, {"text", text}}}});
        }
    } else if (g_dialect == "agy") {
        emitJson({{"event", "step_update"},
                  {"step_update", {{"step_type", "text"}, {"text_delta", text}}}});
    } else {
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line)) emit(line);
    }
}

void sayTool(const std::string& tool, const json& input, const std::string& formAsked) {
    // A tool the command line took away is never used, as the real tools do.
    if (g_toolsOff ||
        std::find(g_disallowed.begin(), g_disallowed.end(), tool) != g_disallowed.end())
        return;
    const std::string form = g_appServer ? "app_server" : formAsked;
    const std::string id = "item_" + std::to_string(g_toolSeq++);
    const std::string command = input.value("command", "");
    if (g_dialect == "claude") {
        emitJson({{"type", "assistant"},
                  {"message",
                   {{"model", defaultModel()},
                    {"role", "assistant"},
                    {"content", json::array({{{"type", "tool_use"},
                                              {"id", "toolu_" + id},
                                              {"name", tool},
                                              {"input", input}}})}}}});
        emitJson({{"type", "user"},
                  {"message",
                   {{"role", "user"},
                    {"content", json::array({{{"type", "tool_result"},
                                              {"tool_use_id", "toolu_" + id},
                                              {"content", "ok"}}})}}}});
    } else if (g_dialect == "codex") {
        const bool edit = tool == "Edit" || tool == "Write";
        if (form == "msg") {
            if (edit)
                emitJson(
                    {{"id", "0"},
                     {"msg",
                      {{"type", "patch_apply_begin"}, {"changes", input.value("file_path", "")}}}});
            else
                emitJson({{"id", "0"},
                          {"msg",
                           {{"type", "exec_command_begin"},
                            {"command", json::array({"bash", "-lc", command})}}}});
        } else if (form == "app_server") {
            json item{{"id", id}, {"type", edit ? "fileChange" : "commandExecution"}};
            if (edit)
                item["path"] = input.value("file_path", "");
            else
                item["command"] = command;
            emitJson({{"method", "item/started"}, {"params", {{"item", item}}}});
            emitJson({{"method", "item/completed"}, {"params", {{"item", item}}}});
        } else if (edit) {
            json item{
                {"id", id},
                {"type", "file_change"},
                {"changes",
                 json::array({{{"path", input.value("file_path", "")}, {"kind", "update"}}})}};
            emitJson({{"type", "item.started"}, {"item", item}});
            emitJson({{"type", "item.completed"}, {"item", item}});
        } else {
            json item{{"id", id},
                      {"type", "command_execution"},
                      {"command", command},
                      {"aggregated_output", ""},
                      {"exit_code", nullptr},
                      {"status", "in_progress"}};
            emitJson({{"type", "item.started"}, {"item", item}});
            item["status"] = "completed";
            item["exit_code"] = 0;
            emitJson({{"type", "item.completed"}, {"item", item}});
        }
    } else if (g_dialect == "agy") {
        std::string name = tool == "Bash"   ? "run_command"
                           : tool == "Read" ? "view_file"
                           : tool == "Edit" ? "replace_file_content"
                                            : tool;
        json params = input;
        if (tool == "Bash" && input.contains("command")) params = {{"CommandLine", command}};
        json step{
            {"step_type", "tool"}, {"tool_name", name}, {"tool_info", {{"parameters", params}}}};
        if (form != "unindexed") step["step_index"] = g_stepIndex++;
        emitJson({{"event", "step_update"}, {"step_update", step}});
        if (form != "unindexed") emitJson({{"event", "step_update"}, {"step_update", step}});
    } else {
        emit("[" + tool + "] " + command);
    }
}

void sayResult(const std::string& text, const std::string& form) {
    if (g_dialect == "claude") {
        emitJson({{"type", "result"},
                  {"subtype", "success"},
                  {"is_error", false},
                  {"result", text},
                  {"session_id", g_session},
                  {"usage",
                   {{"input_tokens", g_usage.value("input", 0)},
                    {"cache_read_input_tokens", g_usage.value("cached", 0)},
                    {"output_tokens", 5}}}});
    } else if (g_dialect == "codex") {
        if (!text.empty() && text != g_lastText) sayText(text, form);
        emitJson({{"type", "turn.completed"},
                  {"usage",
                   {{"input_tokens", g_usage.value("input", 0)},
                    {"cached_input_tokens", g_usage.value("cached", 0)},
                    {"output_tokens", 5}}}});
    } else if (g_dialect == "agy") {
        json usage{{"input_tokens", g_usage.value("input", 0)},
                   {"cache_read_tokens", g_usage.value("cached", 0)}};
        if (form == "plain")
            emitJson({{"event", "result"}, {"result", text}, {"usage", usage}});
        else
            emitJson({{"event", "result"},
                      {"result", {{"response", text}, {"conversation_id", g_session}}},
                      {"usage", usage}});
    } else if (!text.empty() && text != g_lastText) {
        sayText(text, form);
    }
}

// ---- borrowed inference: the answer of $ANTHROPIC_BASE_URL/v1/messages as our own

size_t collect(char* data, size_t size, size_t n, void* user) {
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
}

bool viaBaseUrl() {
    const std::string base = envOr("ANTHROPIC_BASE_URL");
    if (base.empty()) return false;
    CURL* c = curl_easy_init();
    if (!c) return false;
    const std::string url = base + "/v1/messages";
    const std::string body =
        json{{"model", defaultModel()},
             {"max_tokens", 1024},
             {"stream", true},
             {"messages", json::array({{{"role", "user"}, {"content", g_prompt}}})}}
            .dump();
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "content-type: application/json");
    headers = curl_slist_append(headers, ("x-api-key: " + envOr("ANTHROPIC_API_KEY")).c_str());
    headers = curl_slist_append(headers, "anthropic-version: 2023-06-01");
    std::string answer;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 120L);
    const CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(c);
    if (rc != CURLE_OK || status != 200) {
        std::fprintf(stderr, "via_base_url: %s status %ld\n", curl_easy_strerror(rc), status);
        return false;
    }
    std::istringstream in(answer);
    std::string line, text;
    while (std::getline(in, line)) {
        if (line.rfind("data:", 0) != 0) continue;
        const json ev = json::parse(line.substr(5), nullptr, false);
        if (!ev.is_object()) continue;
        if (ev.value("type", "") == "content_block_delta" && ev.contains("delta") &&
            ev["delta"].is_object() && ev["delta"].value("type", "") == "text_delta")
            text += ev["delta"].value("text", "");
    }
    sayText(text, "deltas");
    return true;
}

// ---- the scenario

json builtinScenario(const std::string& name) {
    if (name == "crash_ill") return {{"steps", json::array()}, {"signal", 4}};
    if (name == "crash_segv") return {{"steps", json::array()}, {"signal", 11}};
    if (name == "exit1")
        return {{"steps", json::array({{{"stderr", "fake failure: provider unreachable"}}})},
                {"exit", 1}};
    if (name == "missing")
        return {{"steps", json::array({{{"stderr", "sh: 1: claude: command not found"}}})},
                {"exit", 127}};
    if (name == "hang")
        return {{"steps",
                 json::array({{{"text", "working"}}, {{"grandchild", true}}, {{"hang", true}}})}};
    if (name == "broken_utf8")
        return {{"steps", json::array({{{"raw_hex", "616263ff6465"}},
                                       {{"raw_hex", "e2828c0a"}, {"split", 2}},
                                       {{"raw", "tail"}}})}};
    if (name == "huge_line")
        return {
            {"steps", json::array({{{"huge_line", 50 * 1024 * 1024}}, {{"raw", "after-huge"}}})}};
    if (name == "fail_resume")
        return {{"steps", json::array({{{"fail_resume", true}}, {{"text", "fresh start"}}})}};
    if (name == "borrowed") return {{"steps", json::array({{{"via_base_url", true}}})}};
    return nullptr;
}

json chooseScenario() {
    const std::string file = envOr("FAKE_AI_SCENARIO");
    if (!file.empty()) {
        std::ifstream in(file);
        json s = json::parse(in, nullptr, false);
        if (s.is_object()) return s;
        std::fprintf(stderr, "fake_ai: cannot read scenario %s\n", file.c_str());
        std::exit(2);
    }
    return nullptr;
}

json scenarioFromPrompt() {
    std::istringstream in(g_prompt);
    std::string line;
    while (std::getline(in, line)) {
        const auto at = line.find("SCENARIO: ");
        if (at == std::string::npos) continue;
        std::string name = line.substr(at + 10);
        name.erase(name.find_last_not_of(" \t\r") + 1);
        if (json s = builtinScenario(name); !s.is_null()) return s;
        std::ifstream f(besideSelf(name + ".json"));
        json s = json::parse(f, nullptr, false);
        if (s.is_object()) return s;
        std::fprintf(stderr, "fake_ai: no scenario %s\n", name.c_str());
        std::exit(2);
    }
    return nullptr;
}

json defaultScenario() {
    const std::string last = lastNonBlankLine(g_prompt);
    const std::string reply = "fake-" + g_dialect + ": " + last;
    return {{"steps", json::array({{{"tool", "Bash"}, {"input", {{"command", "ls -la"}}}},
                                   {{"text", reply}},
                                   {{"result", reply}}})},
            {"exit", 0}};
}

void sleepMs(long ms) {
    flushOut();
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void spawnGrandchild() {
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Keeps standard output open, as a tool's background job would.
        ::execlp("sleep", "sleep", "600", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (pid > 0) g_grandchildren.push_back(pid);
}

std::string hexBytes(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

bool resuming() {
    return !g_resume.empty();
}

// Runs `command` with `input` on its stdin; its exit code, standard output and error.
struct Ran {
    int code = -1;
    std::string out, err;
};
Ran runShell(const std::string& command, const std::string& input) {
    Ran r;
    int in[2], out[2], err[2];
    if (::pipe(in) || ::pipe(out) || ::pipe(err)) return r;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
        ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    for (int fd : {in[0], out[1], err[1]}) ::close(fd);
    (void)!::write(in[1], input.data(), input.size());
    ::close(in[1]);
    r.out = readAll(out[0]);
    r.err = readAll(err[0]);
    ::close(out[0]);
    ::close(err[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// The PreToolUse hooks of --settings for one tool call; true when the call may run.
bool toolAllowedByHooks(const std::string& tool, const json& input) {
    if (g_settings.empty()) return true;
    std::ifstream f(g_settings);
    const json settings = json::parse(f, nullptr, false);
    if (!settings.is_object()) return true;
    const json entries = settings.value("hooks", json::object()).value("PreToolUse", json::array());
    std::error_code ec;
    const json event = {{"hook_event_name", "PreToolUse"},
                        {"tool_name", tool},
                        {"tool_input", input},
                        {"cwd", fs::current_path(ec).string()}};
    for (const auto& entry : entries) {
        const std::string matcher = entry.value("matcher", "");
        if (!matcher.empty() && matcher != "*" && !std::regex_match(tool, std::regex(matcher)))
            continue;
        for (const auto& hook : entry.value("hooks", json::array())) {
            const Ran r = runShell(hook.value("command", ""), event.dump());
            std::string reason;
            bool deny = r.code == 2;
            if (deny) reason = r.err;
            const json answer = json::parse(r.out, nullptr, false);
            if (!deny && answer.is_object() && answer.contains("hookSpecificOutput")) {
                const json& o = answer["hookSpecificOutput"];
                deny = o.value("permissionDecision", "") == "deny";
                reason = o.value("permissionDecisionReason", "");
            }
            g_hooks.push_back(
                {{"tool", tool}, {"decision", deny ? "deny" : "allow"}, {"reason", reason}});
            if (deny) return false;
        }
    }
    return true;
}

void runStep(const json& st) {
    const std::string form = st.value("form", "");
    if (st.contains("session")) {
        g_session = st["session"].get<std::string>();
    } else if (st.contains("model")) {
        g_model = st["model"].get<std::string>();
    } else if (st.contains("usage")) {
        g_usage = st["usage"];
    } else if (st.contains("text")) {
        sayText(st["text"].get<std::string>(), form);
    } else if (st.contains("tool")) {
        const std::string tool = st["tool"].get<std::string>();
        const json input = st.value("input", json::object());
        flushOut();
        const size_t before = g_hooks.size();
        if (toolAllowedByHooks(tool, input) && !g_settings.empty() && tool == "Bash") {
            const int code = runShell(input.value("command", ""), "").code;
            if (g_hooks.size() == before)
                g_hooks.push_back({{"tool", tool}, {"decision", "unhooked"}});
            g_hooks.back()["exit"] = code;
        }
        sayTool(tool, input, form);
    } else if (st.contains("result")) {
        sayResult(st["result"].get<std::string>(), form);
    } else if (st.contains("sleep_ms")) {
        writeLog();
        sleepMs(st["sleep_ms"].get<long>());
    } else if (st.contains("stderr")) {
        flushOut();
        std::fprintf(stderr, "%s\n", st["stderr"].get<std::string>().c_str());
        std::fflush(stderr);
    } else if (st.contains("raw")) {
        emit(st["raw"].get<std::string>());
    } else if (st.contains("raw_hex")) {
        const std::string bytes = hexBytes(st["raw_hex"].get<std::string>());
        const size_t split = st.value("split", size_t{0});
        if (split > 0 && split < bytes.size()) {
            g_out += bytes.substr(0, split);
            sleepMs(50);
            g_out += bytes.substr(split);
        } else {
            g_out += bytes;
        }
        flushOut();
    } else if (st.contains("huge_line")) {
        flushOut();
        const size_t n = st["huge_line"].get<size_t>();
        const std::string chunk(1 << 20, 'x');
        for (size_t done = 0; done < n; done += chunk.size()) {
            g_out = chunk.substr(0, std::min(chunk.size(), n - done));
            flushOut();
        }
        emit("");
    } else if (st.contains("grandchild")) {
        spawnGrandchild();
    } else if (st.contains("hang")) {
        writeLog();
        flushOut();
        for (;;) ::pause();
    } else if (st.contains("fail_resume")) {
        if (resuming()) {
            writeLog();
            flushOut();
            std::fprintf(stderr, "fake_ai: no session %s to resume\n", g_resume.c_str());
            std::exit(1);
        }
    } else if (st.contains("via_base_url")) {
        if (!viaBaseUrl()) {
            writeLog();
            flushOut();
            std::exit(1);
        }
    } else if (st.contains("app_server")) {
        emitJson(st["app_server"]);
    }
}

void parseArgs(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) g_argv.emplace_back(argv[i]);
    for (size_t i = 0; i < g_argv.size(); ++i) {
        const std::string& a = g_argv[i];
        auto next = [&]() -> std::string {
            return i + 1 < g_argv.size() ? g_argv[++i] : std::string();
        };
        if (a == "--model" || a == "-m") {
            g_model = next();
        } else if (a == "-c") {
            const std::string kv = next();
            if (kv.rfind("model_reasoning_effort=", 0) == 0) g_effort = kv.substr(23);
        } else if (a == "resume" && g_dialect == "codex") {
            g_resume = next();
        } else if (a == "--conversation" || a == "--resume") {
            g_resume = next();
        } else if (a == "--tools") {
            g_toolsOff = next().empty();
        } else if (a == "--settings") {
            g_settings = next();
        } else if (a == "--disallowedTools") {
            std::istringstream names(next());
            for (std::string n; names >> n;) g_disallowed.push_back(n);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    g_self = fs::absolute(argv[0]).string();
    {
        char buf[4096];
        const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
        if (n > 0) {
            // The copy's own folder (tests copy the program as claude, codex, ...).
            buf[n] = 0;
            if (!fs::exists(g_self)) g_self = buf;
        }
    }
    const std::string name = fs::path(argv[0]).filename().string();
    if (name == "claude" || name == "codex" || name == "gemini" || name == "agy")
        g_dialect = name;
    else
        g_dialect = envOr("FAKE_AI_DIALECT", "plain");
    if (g_dialect == "codex-app-server") {
        g_dialect = "codex";
        g_appServer = true;
    }
    parseArgs(argc, argv);

    json scenario = chooseScenario();
    const bool talkFirst = scenario.is_object() && scenario.value("talk_first", false);
    if (talkFirst) {
        for (const auto& st : scenario.value("steps", json::array())) runStep(st);
        flushOut();
    }
    g_prompt = readAll(0);
    if (scenario.is_null()) scenario = scenarioFromPrompt();
    if (scenario.is_null()) scenario = defaultScenario();

    json steps = scenario.value("steps", json::array());
    int exitCode = scenario.value("exit", 0);
    int sig = scenario.value("signal", 0);
    for (const auto& c : scenario.value("cases", json::array())) {
        if (g_prompt.find(c.value("when", std::string("\x01"))) == std::string::npos) continue;
        if (c.contains("model") && c["model"].get<std::string>() != g_model) continue;
        steps = c.value("steps", json::array());
        exitCode = c.value("exit", 0);
        sig = c.value("signal", 0);
        break;
    }

    g_session = resuming() ? g_resume
                           : ((g_dialect == "codex" || g_dialect == "agy" || g_dialect == "claude")
                                  ? newSession()
                                  : "");
    // A scenario may name its session before anything is said.
    for (const auto& st : steps) {
        if (st.contains("session")) g_session = st["session"].get<std::string>();
        if (st.contains("model") && g_model.empty()) g_model = st["model"].get<std::string>();
    }
    if (!talkFirst) {
        sayInit();
        for (const auto& st : steps) runStep(st);
    }
    flushOut();
    if (g_dialect == "codex") writeCodexRollout();
    if (g_dialect == "agy") writeAgyLog();
    writeLog();
    if (sig > 0) {
        rlimit none{0, 0};
        ::setrlimit(RLIMIT_CORE, &none);
        ::signal(sig, SIG_DFL);
        ::raise(sig);
    }
    return exitCode;
}
