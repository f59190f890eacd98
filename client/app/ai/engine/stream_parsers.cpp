#include "ai/engine/stream_parsers.h"

#include <cmath>

namespace vq::app {

using Json = nlohmann::json;

namespace {

// The member, or nullptr when absent (or `o` is not an object).
const Json* get(const Json& o, const char* key) {
    if (!o.is_object()) return nullptr;
    auto it = o.find(key);
    return it == o.end() ? nullptr : &*it;
}

const Json* getObject(const Json& o, const char* key) {
    const Json* v = get(o, key);
    return v && v->is_object() ? v : nullptr;
}

// Absent and null read as none.
std::optional<QString> getText(const Json& o, const char* key) {
    const Json* v = get(o, key);
    if (!v || v->is_null()) return std::nullopt;
    return jsonAsText(*v);
}

QString textOr(const Json& o, const char* key, const char* fallback) {
    if (auto v = getText(o, key)) return *v;
    if (fallback) return getText(o, fallback).value_or(QString());
    return {};
}

// A number as an integer (fractions truncated); anything else none.
std::optional<qint64> getInt(const Json& o, const char* key) {
    const Json* v = get(o, key);
    if (!v) return std::nullopt;
    if (v->is_number_integer()) return v->get<qint64>();
    if (v->is_number_unsigned()) return static_cast<qint64>(v->get<quint64>());
    if (v->is_number_float()) {
        const double d = v->get<double>();
        if (!std::isfinite(d) || std::fabs(d) > 9.0e18) return std::nullopt;
        return static_cast<qint64>(d);
    }
    return std::nullopt;
}

// The common start of every JSON reader: blank lines and anything but an object are
// nothing.
std::optional<Json> decodeLine(const QString& line) {
    if (line.trimmed().isEmpty()) return std::nullopt;
    Json o = Json::parse(line.toUtf8().toStdString(), nullptr, /*allow_exceptions=*/false);
    if (!o.is_object()) return std::nullopt;
    return o;
}

const Json& emptyObject() {
    static const Json e = Json::object();
    return e;
}

}  // namespace

QString jsonAsText(const Json& v) {
    if (v.is_string()) return QString::fromStdString(v.get<std::string>());
    if (v.is_null()) return {};
    return QString::fromStdString(v.dump(-1, ' ', false, Json::error_handler_t::replace));
}

QString clipDetail(const QString& s) {
    if (s.size() <= 140) return s;
    qsizetype n = 140;
    // Half a surrogate pair would be a broken character in every stored copy.
    if (s.at(n - 1).isHighSurrogate()) --n;
    return s.left(n) + QStringLiteral("…");
}

QString apiMessageOf(const QString& text) {
    Json o = Json::parse(text.toUtf8().toStdString(), nullptr, false);
    if (const Json* err = getObject(o, "error")) {
        if (auto m = getText(*err, "message")) return *m;
    }
    return text;
}

QString summarizeToolInput(const QString& tool, const Json& input) {
    auto first = [&](std::initializer_list<const char*> keys) -> QString {
        for (const char* k : keys)
            if (auto v = getText(input, k)) return *v;
        return {};
    };
    if (tool == "Read" || tool == "Write" || tool == "Edit" || tool == "NotebookEdit")
        return first({"file_path", "AbsolutePath", "TargetFile"});
    if (tool == "Bash" || tool == "PowerShell")
        return clipDetail(first({"command", "CommandLine"}));
    if (tool == "Grep" || tool == "Glob") return first({"pattern", "path"});
    if (tool == "WebFetch" || tool == "WebSearch") return first({"url", "query"});
    if (input.is_object()) {
        for (const auto& [k, v] : input.items())
            if (v.is_string() && !v.get<std::string>().empty()) return clipDetail(jsonAsText(v));
    }
    return {};
}

QString antigravityToolLabel(const QString& name) {
    static const QHash<QString, QString> labels{
        {"run_command", "Bash"},
        {"command_status", "Bash"},
        {"send_command_input", "Bash"},
        {"view_file", "Read"},
        {"read_resource", "Read"},
        {"read_browser_page", "Read"},
        {"write_to_file", "Write"},
        {"generate_image", "Write"},
        {"replace_file_content", "Edit"},
        {"multi_replace_file_content", "Edit"},
        {"sed_file", "Edit"},
        {"notebook_edit", "Edit"},
        {"grep_search", "Grep"},
        {"find_by_name", "Glob"},
        {"list_dir", "Glob"},
        {"search_web", "WebSearch"},
        {"read_url_content", "WebFetch"},
        {"open_browser_url", "WebFetch"},
    };
    return labels.value(name, name);
}

QString AiStreamParser::replySoFar() const {
    if (result_) return result_->trimmed();
    return text_.trimmed();
}

// ---- plain text

bool PlainTextParser::feed(const QString& line) {
    text_ += line;
    text_ += QLatin1Char('\n');
    return true;
}

// ---- claude

bool ClaudeStreamParser::feed(const QString& line) {
    auto o = decodeLine(line);
    return o && feedObject(*o);
}

QString ClaudeStreamParser::replySoFar() const {
    if (result_) return result_->trimmed();
    if (partial_.isEmpty()) return text_.trimmed();
    return (text_ + partial_).trimmed();
}

bool ClaudeStreamParser::feedObject(const Json& o) {
    const QString type = textOr(o, "type", nullptr);
    if (type == "stream_event") {
        const Json* ev = getObject(o, "event");
        if (!ev) return false;
        const QString evType = textOr(*ev, "type", nullptr);
        if (evType == "content_block_start") {
            const Json* block = getObject(*ev, "content_block");
            if (block && textOr(*block, "type", nullptr) == "text") partial_.clear();
            return false;
        }
        if (evType == "content_block_delta") {
            const Json* delta = getObject(*ev, "delta");
            if (!delta || textOr(*delta, "type", nullptr) != "text_delta") return false;
            const QString t = textOr(*delta, "text", nullptr);
            partial_ += t;
            return !t.isEmpty();
        }
        return false;
    }
    if (type == "assistant") {
        const Json& msg = getObject(o, "message") ? *getObject(o, "message") : emptyObject();
        const Json* parent = get(o, "parent_tool_use_id");
        if (!parent || parent->is_null()) {
            const QString m = textOr(msg, "model", nullptr);
            if (!m.isEmpty() && !m.startsWith('<')) model_ = m;
        }
        const Json* content = get(msg, "content");
        if (!content || !content->is_array()) return false;
        bool took = false;
        for (const Json& el : *content) {
            if (!el.is_object()) continue;
            const QString elType = textOr(el, "type", nullptr);
            if (elType == "tool_use") {
                const QString name = textOr(el, "name", "tool");
                const Json* input = getObject(el, "input");
                actions_.append(
                    AiAction{name, summarizeToolInput(name, input ? *input : emptyObject())});
                took = true;
            } else if (elType == "text") {
                text_ += textOr(el, "text", nullptr);
                text_ += QLatin1Char('\n');
                partial_.clear();
                took = true;
            }
        }
        return took;
    }
    if (type == "result") {
        result_ = textOr(o, "result", nullptr);
        if (const Json* usage = getObject(o, "usage")) {
            inputTokens_ = getInt(*usage, "input_tokens");
            cachedTokens_ = getInt(*usage, "cache_read_input_tokens");
        }
        partial_.clear();
        done_ = true;
        return true;
    }
    return false;
}

// ---- codex exec

bool CodexStreamParser::feed(const QString& line) {
    auto o = decodeLine(line);
    return o && feedObject(*o);
}

bool CodexStreamParser::feedObject(const Json& o) {
    const QString type = textOr(o, "type", nullptr);
    if (type == "thread.started") {
        if (auto id = getText(o, "thread_id")) sessionId_ = *id;
        return false;
    }
    if (const Json* item = getObject(o, "item")) {
        const QString id = textOr(*item, "id", nullptr);
        const QString kind = textOr(*item, "item_type", "type");
        auto firstSight = [&] {
            if (!id.isEmpty() && seen_.contains(id)) return false;
            if (!id.isEmpty()) seen_.insert(id);
            return true;
        };
        if (kind == "agent_message") {
            const QString t = textOr(*item, "text", "message");
            if (t.isEmpty() || type == "item.started") return false;
            result_ = t;
            return true;
        }
        if (kind == "command_execution") {
            if (!firstSight()) return false;
            actions_.append(AiAction{"Bash", clipDetail(textOr(*item, "command", nullptr))});
            return true;
        }
        if (kind == "file_change" || kind == "patch") {
            if (!firstSight()) return false;
            actions_.append(AiAction{"Edit", clipDetail(textOr(*item, "changes", "path"))});
            return true;
        }
        return false;
    }
    const Json* msg = getObject(o, "msg");
    if (!msg) return false;
    const QString msgType = textOr(*msg, "type", nullptr);
    if (msgType == "agent_message") {
        const QString t = textOr(*msg, "message", "text");
        if (t.isEmpty()) return false;
        result_ = t;
        return true;
    }
    if (msgType == "exec_command_begin") {
        QString command;
        if (const Json* c = get(*msg, "command"); c && c->is_array()) {
            QStringList parts;
            for (const Json& p : *c) parts << jsonAsText(p);
            command = parts.join(' ');
        } else {
            command = textOr(*msg, "command", nullptr);
        }
        actions_.append(AiAction{"Bash", clipDetail(command)});
        return true;
    }
    if (msgType == "patch_apply_begin") {
        actions_.append(AiAction{"Edit", clipDetail(textOr(*msg, "changes", nullptr))});
        return true;
    }
    return false;
}

// ---- codex app-server

bool CodexAppServerParser::feed(const QString& line) {
    auto o = decodeLine(line);
    return o && feedObject(*o);
}

bool CodexAppServerParser::feedObject(const Json& o) {
    const QString method = textOr(o, "method", nullptr);
    const Json& params = getObject(o, "params") ? *getObject(o, "params") : emptyObject();
    if (method == "turn/completed") {
        done_ = true;
        if (const Json* turn = getObject(params, "turn")) {
            if (const Json* err = getObject(*turn, "error")) {
                if (auto m = getText(*err, "message")) error_ = apiMessageOf(*m);
            }
        }
        return false;
    }
    if (method == "turn/failed") {
        const Json* err = get(params, "error");
        if (err && err->is_object())
            error_ = getText(*err, "message").value_or(jsonAsText(*err));
        else if (err && !err->is_null())
            error_ = jsonAsText(*err);
        else
            error_ = QStringLiteral("turn/failed");
        return false;
    }
    if (method == "thread/tokenUsage/updated") {
        if (const Json* usage = getObject(params, "tokenUsage")) {
            if (const Json* last = getObject(*usage, "last")) {
                inputTokens_ = getInt(*last, "inputTokens");
                cachedTokens_ = getInt(*last, "cachedInputTokens");
            }
        }
        return false;
    }
    if (method == "item/started" || method == "item/completed") {
        const Json* item = getObject(params, "item");
        if (!item) return false;
        const QString id = textOr(*item, "id", nullptr);
        const QString kind = textOr(*item, "type", nullptr);
        const bool started = method == "item/started";
        auto firstSight = [&] {
            if (!id.isEmpty() && seen_.contains(id)) return false;
            if (!id.isEmpty()) seen_.insert(id);
            return true;
        };
        if (kind == "agentMessage") {
            const QString t = textOr(*item, "text", nullptr);
            if (t.isEmpty()) return false;
            result_ = t;
            return true;
        }
        if (kind == "commandExecution") {
            if (!started || !firstSight()) return false;
            actions_.append(AiAction{"Bash", clipDetail(textOr(*item, "command", nullptr))});
            return true;
        }
        if (kind == "fileChange") {
            if (!started || !firstSight()) return false;
            actions_.append(AiAction{"Edit", clipDetail(textOr(*item, "path", "changes"))});
            return true;
        }
        return false;
    }
    return false;
}

// ---- antigravity

bool AntigravityStreamParser::feed(const QString& line) {
    auto o = decodeLine(line);
    return o && feedObject(*o);
}

bool AntigravityStreamParser::feedObject(const Json& o) {
    const QString event = textOr(o, "event", nullptr);
    if (event == "init") {
        conversationId_ = getText(o, "conversation_id");
        sessionId_ = conversationId_;
        if (const Json* init = getObject(o, "init")) {
            const QString m = textOr(*init, "model", nullptr);
            if (!m.isEmpty()) model_ = m;
        }
        return false;
    }
    if (event == "step_update") {
        const Json* step = getObject(o, "step_update");
        if (!step) return false;
        if (textOr(*step, "step_type", nullptr) == "tool") {
            const qint64 index = getInt(*step, "step_index").value_or(-1);
            if (index >= 0) {
                if (seenSteps_.contains(index)) return false;
                seenSteps_.insert(index);
            }
            const QString name = textOr(*step, "tool_name", "tool");
            const Json* info = getObject(*step, "tool_info");
            const Json* params = info ? getObject(*info, "parameters") : nullptr;
            const QString label = antigravityToolLabel(name);
            actions_.append(
                AiAction{label, summarizeToolInput(label, params ? *params : emptyObject())});
            return true;
        }
        const QString delta = textOr(*step, "text_delta", nullptr);
        text_ += delta;
        return !delta.isEmpty();
    }
    if (event == "result") {
        if (const Json* r = getObject(o, "result")) {
            result_ = textOr(*r, "response", nullptr);
            if (auto id = getText(*r, "conversation_id")) conversationId_ = *id;
            if (conversationId_) sessionId_ = conversationId_;
        }
        const Json* usage = getObject(o, "usage");
        if (!usage) {
            if (const Json* r = getObject(o, "result")) usage = getObject(*r, "usage");
        }
        if (usage) {
            inputTokens_ = getInt(*usage, "input_tokens");
            cachedTokens_ = getInt(*usage, "cache_read_tokens");
        }
        done_ = true;
        return true;
    }
    return false;
}

}  // namespace vq::app
