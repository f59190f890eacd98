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
//      the *_BASE_URL, *_API_KEY, CODEX_HOME and HOME variables, the run its hook
//      files calls under (VQ_HOOK_THREAD), the prompt.
//
// Scenario: {"steps": [...], "exit": n, "signal": n, "talk_first": bool,
//            "cases": [{"when": <prompt substring>, "model": m, "resident": bool,
//                       "steps": [...], "exit": n, "signal": n}]}
// (the first case whose "when" the prompt contains, whose "model" when it has one is
// the --model asked for, and whose "resident" when it has one says whether this process
// lives across turns, replaces steps, exit and signal).
// Steps: {"text": t, "form": f}, {"tool": name, "input": {...}, "form": f},
// {"result": t, "form": f}, {"session": id}, {"model": m}, {"usage": {"input": n,
// "cached": n}}, {"sleep_ms": n}, {"wait_file": path, "timeout_ms": n}, {"stderr": t}, {"raw":
// line}, {"raw_hex": hex, "split": k}, {"huge_line": bytes}, {"grandchild": true}, {"hang": true},
// {"fail_resume": true}, {"via_base_url": true}, {"app_server": notification},
// {"launch_job": {"command": c, "label": l}} (runs the background-job launcher line the
// prompt shows, with that command, as a Bash action, and says the launcher's output).
// Forms pick among the shapes a dialect has: claude text "deltas" (default), "block",
// "subagent", "synthetic"; codex text/tool "item" (default), "item_type", "msg",
// "app_server"; agy tool "indexed" (default), "unindexed", agy result "object"
// (default), "plain". FAKE_AI_DIALECT=codex-app-server renders codex's app-server
// notifications, one per line. FAKE_AI_START_MS=n: the tool takes n ms to start, as
// the real ones do.
//
// Resident dialects (a process that lives across turns; see residentMain):
//   claude / agy with "--input-format stream-json": one JSON line per turn on standard
//   input ({"type":"user",...} / {"event":"user",...}); claude answers control requests
//   (set_model). codex "app-server": JSON-RPC lines (initialize, initialized,
//   thread/start, turn/start), the turn's notifications, and server requests.
// Each turn plays the scenario chosen for its prompt (the FAKE_AI_SCENARIO file is read
// again per turn) and logs one line (pid, turn number, the lines it got since the last
// turn, the replies its server requests received). A scenario's "exit"/"signal" ends
// the process after that turn. The scenario's "resident" object sets the process's
// manner: {"set_model": "ignore"|"fail", "thread_id_form": "thread"|"threadId"|"none",
// "exit_in": method, "exit_code": n, "error_in": method, "stderr": text}.
// Resident steps: {"server_request": {"method": m, "params": {...}}} (waits for the
// reply), {"refuse": message} (an error answers turn/start; the turn ends there),
// {"turn_failed": message}, {"close_stdin": true} (stops listening, stays alive).
// A resident process says on standard error why it ended: its standard input's end
// after which turn, or a signal and the pid that sent it.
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

std::string g_dialect;       // claude, codex, gemini, agy, plain
bool g_appServer = false;    // codex's app-server notifications as lines
bool g_streamInput = false;  // claude/agy turns as stream-json lines on stdin
bool g_resultSaid = false;   // this turn's result line is out
std::string g_self;          // path of this program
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

// ---- resident processes
bool g_resident = false;  // serves turn after turn on standard input
json g_residentOpts = json::object();
int g_turn = 0;                   // turns begun
json g_linesGot = json::array();  // standard-input lines since the last turn's log line
json g_replies = json::array();   // replies our server requests received this turn
std::string g_inBuf;              // standard input not yet cut into lines
bool g_stdinClosed = false;
std::string g_readError;  // why reading standard input failed, when it did
long g_serverRequestId = 1000;
std::string g_threadId;       // codex app-server thread
json g_turnRequestId;         // codex turn/start request being served
bool g_turnAnswered = false;  // its response was sent
std::string g_turnFailure;    // a turn/failed this turn reported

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
        if (endsWith("_BASE_URL") || endsWith("_API_KEY") || k == "CODEX_HOME" || k == "HOME" ||
            k == "TMPDIR" || k.starts_with("CLAUDE_CODE_") || k == "VQ_HOOK_THREAD")
            env[k] = kv.substr(eq + 1);
    }
    line["env"] = env;
    line["prompt"] = g_prompt;
    if (g_resident) {
        line["resident"] = true;
        line["turn"] = g_turn;
        line["lines"] = g_linesGot;
        line["replies"] = g_replies;
        line["model"] = g_model;
        line["effort"] = g_effort;
        g_linesGot = json::array();
        g_replies = json::array();
        g_hooks = json::array();
    }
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
    g_resultSaid = true;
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
    } else if (g_dialect == "codex" && g_appServer) {
        // The app-server's turn ends with turn/completed, which the resident loop says.
        if (!text.empty() && text != g_lastText) sayText(text, form);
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

void waitForFile(const std::string& path, long timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    struct stat st {};
    while (::stat(path.c_str(), &st) != 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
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

std::string shellQuote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The launcher line of the prompt ("bash \"<launcher>\" ... --thread \"<id>\" ..."):
// the launcher's path and the thread id; empty when the prompt has none. A resident
// process keeps the one of an earlier turn (a warm turn's prompt holds only what is new).
std::pair<std::string, std::string> g_launcher;
std::pair<std::string, std::string> launcherLine() {
    std::istringstream in(g_prompt);
    std::string line;
    auto quoted = [&line](size_t from) {
        const size_t a = line.find('"', from);
        const size_t b = a == std::string::npos ? a : line.find('"', a + 1);
        return b == std::string::npos ? std::string() : line.substr(a + 1, b - a - 1);
    };
    while (std::getline(in, line)) {
        const size_t bash = line.find("bash \"");
        const size_t thread = line.find("--thread ");
        if (bash == std::string::npos || thread == std::string::npos) continue;
        if (line.find("xiljob.sh") == std::string::npos) continue;
        g_launcher = {quoted(bash), quoted(thread)};
        break;
    }
    return g_launcher;
}

void launchJob(const json& job, const std::string& form) {
    const auto [launcher, thread] = launcherLine();
    if (launcher.empty()) {
        sayText("no launcher line in the prompt", form);
        return;
    }
    const std::string command = "bash " + shellQuote(launcher) + " --label " +
                                shellQuote(job.value("label", "job")) + " --thread " +
                                shellQuote(thread) + " --command " +
                                shellQuote(job.value("command", "true"));
    flushOut();
    const Ran r = runShell(command, "");
    sayTool("Bash", {{"command", command}}, form);
    sayText(r.out + r.err, form);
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

// ---- standard input as lines (resident processes)

bool readLine(std::string& line) {
    for (;;) {
        const auto nl = g_inBuf.find('\n');
        if (nl != std::string::npos) {
            line = g_inBuf.substr(0, nl);
            g_inBuf.erase(0, nl + 1);
            return true;
        }
        if (g_stdinClosed) return false;
        char buf[65536];
        const ssize_t n = ::read(0, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) g_readError = std::strerror(errno);
        if (n <= 0) {
            if (g_inBuf.empty()) return false;
            line = std::move(g_inBuf);
            g_inBuf.clear();
            return true;
        }
        g_inBuf.append(buf, static_cast<size_t>(n));
    }
}

// Keeps a line we got for the turn's log line (as JSON when it is).
json recordLine(const std::string& line) {
    json j = json::parse(line, nullptr, false);
    g_linesGot.push_back(j.is_discarded() ? json(line) : j);
    return j.is_discarded() ? json(nullptr) : j;
}

// Sends the codex server a request and waits for the reply to it.
void serverRequest(const json& request) {
    const long id = ++g_serverRequestId;
    emitJson({{"id", id},
              {"method", request.value("method", "")},
              {"params", request.value("params", json::object())}});
    flushOut();
    std::string line;
    while (readLine(line)) {
        const json j = recordLine(line);
        if (j.is_object() && !j.contains("method") && j.contains("id") && j["id"] == id) {
            g_replies.push_back(j);
            return;
        }
    }
}

// The codex turn/start request gets its answer once, before anything of the turn.
void answerTurnStart() {
    if (g_turnAnswered || g_turnRequestId.is_null()) return;
    g_turnAnswered = true;
    emitJson({{"id", g_turnRequestId},
              {"result",
               {{"turn", {{"id", "turn-" + std::to_string(g_turn)}, {"status", "inProgress"}}}}}});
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
    } else if (st.contains("wait_file")) {
        // A test that must see a partial answer touches the file once it has: the answer
        // goes on then, however slowly the test's reader runs (at most timeout_ms later).
        writeLog();
        flushOut();
        waitForFile(st["wait_file"].get<std::string>(), st.value("timeout_ms", 60000L));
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
    } else if (st.contains("launch_job")) {
        launchJob(st["launch_job"], form);
    } else if (st.contains("server_request")) {
        serverRequest(st["server_request"]);
    } else if (st.contains("turn_failed")) {
        g_turnFailure = st["turn_failed"].get<std::string>();
        emitJson({{"method", "turn/failed"},
                  {"params", {{"threadId", g_threadId}, {"error", {{"message", g_turnFailure}}}}}});
    } else if (st.contains("close_stdin")) {
        flushOut();
        ::close(0);
        g_stdinClosed = true;
        g_inBuf.clear();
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

// What a scenario plays for the prompt: its steps, or the first matching case's.
struct Play {
    json steps;
    int exitCode = 0;
    int sig = 0;
};

Play pickPlay(const json& scenario) {
    Play p{scenario.value("steps", json::array()), scenario.value("exit", 0),
           scenario.value("signal", 0)};
    for (const auto& c : scenario.value("cases", json::array())) {
        if (g_prompt.find(c.value("when", std::string("\x01"))) == std::string::npos) continue;
        if (c.contains("model") && c["model"].get<std::string>() != g_model) continue;
        if (c.contains("resident") && c["resident"].get<bool>() != g_resident) continue;
        return Play{c.value("steps", json::array()), c.value("exit", 0), c.value("signal", 0)};
    }
    // Only cases, and none of them fits: the ordinary answer.
    if (!scenario.contains("steps") && scenario.contains("cases"))
        p.steps = defaultScenario()["steps"];
    return p;
}

[[noreturn]] void endBy(int exitCode, int sig) {
    flushOut();
    if (sig > 0) {
        rlimit none{0, 0};
        ::setrlimit(RLIMIT_CORE, &none);
        ::signal(sig, SIG_DFL);
        ::raise(sig);
    }
    std::exit(exitCode);
}

std::string residentOpt(const char* key) {
    return g_residentOpts.is_object() ? g_residentOpts.value(key, std::string()) : std::string();
}

// One turn of a resident process: the scenario of its prompt (the scenario file is read
// again, so a test may change it between turns), the log line, and the end of the
// process when the scenario asks for one.
void playTurn(const std::string& prompt) {
    g_prompt = prompt;
    (void)launcherLine();
    g_logged = false;
    g_lastText.clear();
    g_turnFailure.clear();
    g_resultSaid = false;
    ++g_turn;
    json scenario = chooseScenario();
    // A file that only sets the process's manner leaves the turns to the prompt.
    if (scenario.is_object() && !scenario.contains("steps") && !scenario.contains("cases"))
        scenario = nullptr;
    if (scenario.is_null()) scenario = scenarioFromPrompt();
    if (scenario.is_null()) scenario = defaultScenario();
    const Play play = pickPlay(scenario);
    std::string refusal;
    for (const auto& st : play.steps)
        if (st.contains("refuse")) refusal = st["refuse"].get<std::string>();
    if (g_appServer && !refusal.empty()) {
        // codex refuses the turn itself: an error answers turn/start and nothing follows.
        g_turnAnswered = true;
        emitJson({{"id", g_turnRequestId}, {"error", {{"code", -32600}, {"message", refusal}}}});
        writeLog();
        flushOut();
        return;
    }
    answerTurnStart();
    sayInit();
    for (const auto& st : play.steps) runStep(st);
    // The real tools end every stream-json turn with a result line; only a process that
    // dies mid-turn leaves it out.
    if (g_streamInput && !g_resultSaid && play.sig == 0) sayResult(g_lastText, "");
    if (g_appServer) {
        const json last{{"inputTokens", g_usage.value("input", 0)},
                        {"cachedInputTokens", g_usage.value("cached", 0)}};
        emitJson({{"method", "thread/tokenUsage/updated"},
                  {"params", {{"threadId", g_threadId}, {"tokenUsage", {{"last", last}}}}}});
        json turn{{"id", "turn-" + std::to_string(g_turn)}, {"status", "completed"}};
        if (!g_turnFailure.empty()) {
            turn["status"] = "failed";
            turn["error"] = {{"message", g_turnFailure}};
        }
        emitJson(
            {{"method", "turn/completed"}, {"params", {{"threadId", g_threadId}, {"turn", turn}}}});
    }
    // The call's log line before the turn's last lines: whoever saw the turn end finds it.
    writeLog();
    flushOut();
    if (play.sig > 0 || play.exitCode != 0) endBy(play.exitCode, play.sig);
}

// The prompt of a stream-json user line: its content as text, or its text blocks.
std::string userContent(const json& message) {
    if (!message.is_object()) return {};
    const json& c = message.contains("content") ? message["content"] : json();
    if (c.is_string()) return c.get<std::string>();
    std::string out;
    if (c.is_array())
        for (const auto& b : c)
            if (b.is_object() && b.value("type", "") == "text") out += b.value("text", "");
    return out;
}

// claude and agy with stream-json input: a user line per turn; claude's control requests.
void streamJsonLoop() {
    g_streamInput = true;
    std::string line;
    while (readLine(line)) {
        const json j = recordLine(line);
        if (!j.is_object()) continue;
        if (g_dialect == "claude" && j.value("type", "") == "control_request") {
            const json req = j.value("request", json::object());
            const std::string manner = residentOpt("set_model");
            if (req.value("subtype", "") == "set_model" && manner == "ignore") continue;
            const bool ok = req.value("subtype", "") == "set_model" && manner != "fail";
            if (ok) g_model = req.value("model", g_model);
            emitJson({{"type", "control_response"},
                      {"response",
                       {{"subtype", ok ? "success" : "error"},
                        {"request_id", j.value("request_id", json())},
                        {"response", json::object()}}}});
            flushOut();
            continue;
        }
        const bool user =
            g_dialect == "claude" ? j.value("type", "") == "user" : j.value("event", "") == "user";
        if (user) playTurn(userContent(j.value("message", json::object())));
    }
}

// codex app-server: JSON-RPC requests from the client, notifications back.
void appServerLoop() {
    std::string line;
    while (readLine(line)) {
        const json j = recordLine(line);
        if (!j.is_object() || !j.contains("method") || !j.contains("id")) continue;
        const std::string method = j["method"].is_string() ? j["method"].get<std::string>() : "";
        const json id = j["id"];
        const json params = j.value("params", json::object());
        if (residentOpt("exit_in") == method) {
            writeLog();
            endBy(g_residentOpts.value("exit_code", 1), 0);
        }
        if (residentOpt("error_in") == method) {
            emitJson({{"id", id},
                      {"error", {{"code", -32000}, {"message", "fake " + method + " failure"}}}});
        } else if (method == "initialize") {
            emitJson({{"id", id}, {"result", {{"userAgent", "corvane_fake_ai"}}}});
        } else if (method == "thread/start") {
            g_threadId = "thr-" + std::to_string(::getpid());
            const std::string form = residentOpt("thread_id_form");
            json result = json::object();
            if (form == "threadId")
                result["threadId"] = g_threadId;
            else if (form != "none")
                result["thread"] = {{"id", g_threadId}};
            emitJson({{"id", id}, {"result", result}});
        } else if (method == "turn/start") {
            g_turnRequestId = id;
            g_turnAnswered = false;
            if (params.contains("effort") && params["effort"].is_string())
                g_effort = params["effort"].get<std::string>();
            std::string prompt;
            for (const auto& in : params.value("input", json::array()))
                if (in.is_object() && in.value("type", "") == "text")
                    prompt += in.value("text", "");
            playTurn(prompt);
        } else {
            emitJson({{"id", id},
                      {"error", {{"code", -32601}, {"message", "unknown method " + method}}}});
        }
        flushOut();
    }
}

// Appends the decimal digits of n (async-signal-safe, unlike the stdio formatters).
char* putNumber(char* at, long n) {
    char digits[24];
    int len = 0;
    const bool negative = n < 0;
    unsigned long u =
        negative ? 0UL - static_cast<unsigned long>(n) : static_cast<unsigned long>(n);
    do {
        digits[len++] = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u);
    if (negative) *at++ = '-';
    while (len) *at++ = digits[--len];
    return at;
}

char* putText(char* at, const char* text) {
    while (*text) *at++ = *text++;
    return at;
}

// A signal that ends a resident process says where it came from on standard error
// (which the app keeps a tail of), then ends the process as it would have.
void sayFatalSignal(int sig, siginfo_t* info, void*) {
    char buf[128];
    char* at = putText(buf, "corvane_fake_ai: signal ");
    at = putNumber(at, sig);
    at = putText(at, " from pid ");
    at = putNumber(at, info ? static_cast<long>(info->si_pid) : 0L);
    *at++ = '\n';
    (void)!::write(2, buf, static_cast<size_t>(at - buf));
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

void sayFatalSignals() {
    struct sigaction sa {};
    sa.sa_sigaction = sayFatalSignal;
    sa.sa_flags = SA_SIGINFO | SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGUSR1, SIGUSR2})
        ::sigaction(sig, &sa, nullptr);
}

// A resident process: serves turns until standard input ends (or it stops listening).
int residentMain() {
    g_resident = true;
    sayFatalSignals();
    const json scenario = chooseScenario();
    if (scenario.is_object()) g_residentOpts = scenario.value("resident", json::object());
    if (const std::string err = residentOpt("stderr"); !err.empty()) {
        std::fprintf(stderr, "%s\n", err.c_str());
        std::fflush(stderr);
    }
    g_session = newSession();
    if (g_appServer)
        appServerLoop();
    else
        streamJsonLoop();
    flushOut();
    // A process that stopped listening stays until it is killed, as a stuck tool would.
    if (g_stdinClosed)
        for (;;) ::pause();
    std::fprintf(stderr, "corvane_fake_ai: standard input ended after turn %d%s%s\n", g_turn,
                 g_readError.empty() ? "" : ": ", g_readError.c_str());
    return 0;
}

bool hasArgs(const std::string& a, const std::string& b) {
    for (size_t i = 0; i + 1 < g_argv.size(); ++i)
        if (g_argv[i] == a && g_argv[i + 1] == b) return true;
    return false;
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
    // As the real claude does, it keeps sockets of its own in the temporary folder it is
    // given (only a given one: never the shared /tmp).
    if (const std::string tmp = envOr("TMPDIR", ""); !tmp.empty()) {
        std::error_code ec;
        fs::create_directories(fs::path(tmp) / "cc-socks", ec);
        std::ofstream(fs::path(tmp) / "cc-socks" / std::to_string(::getpid())) << "socket\n";
    }
    if (const long startMs = std::atol(envOr("FAKE_AI_START_MS", "0").c_str()); startMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(startMs));

    if (g_dialect == "codex" && !g_argv.empty() && g_argv[0] == "app-server") {
        g_appServer = true;
        return residentMain();
    }
    if ((g_dialect == "claude" || g_dialect == "agy") && hasArgs("--input-format", "stream-json"))
        return residentMain();

    json scenario = chooseScenario();
    const bool talkFirst = scenario.is_object() && scenario.value("talk_first", false);
    if (talkFirst) {
        for (const auto& st : scenario.value("steps", json::array())) runStep(st);
        flushOut();
    }
    g_prompt = readAll(0);
    (void)launcherLine();
    if (scenario.is_null()) scenario = scenarioFromPrompt();
    if (scenario.is_null()) scenario = defaultScenario();

    const Play play = pickPlay(scenario);
    const json& steps = play.steps;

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
    if (play.sig > 0) endBy(0, play.sig);
    return play.exitCode;
}
