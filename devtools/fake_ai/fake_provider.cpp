// corvane_fake_provider: a stand-in for the AI providers, so that the real AI tools can
// be driven offline on loopback. It serves the streaming endpoints the tools call:
//
//   POST /v1/messages                                Anthropic Messages (claude, and the
//                                                    stand-in engine's borrowed inference)
//   POST /v1/responses                               OpenAI Responses (codex)
//   POST /v1beta/models/<model>:streamGenerateContent Gemini (gemini)
//
// and answers by markers in the newest user text: "RUN_TOOL: <command>" asks for one
// shell tool call; "USE_TOOL: <name> <input JSON>" (Messages only) asks for one call of
// any tool, e.g. a Write with its file_path and content; "FAIL_<status>" answers that
// HTTP status; "HANG_FOREVER" never answers (a run to stop); "HOLD_AFTER_FIRST" sends the
// first event of a messages answer and then holds the stream open; "BIG_SSE_<bytes>"
// streams that many bytes of text deltas as fast as the client takes them; anything else
// is the text "hi from stub". A turn that carries a tool's result is answered "tool said:
// <result>". Each request is appended as one JSON line to the log file (its header names
// included).
//
//   corvane_fake_provider PORT LOGFILE [--tls CERT KEY]   (listens on 127.0.0.1:PORT,
//                                                          HTTPS with --tls)
#include <QCoreApplication>
#include <QFile>
#include <QHostAddress>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>

#include <memory>

#include <cstdio>

#include <nlohmann/json.hpp>

#include "qhttp/server.h"

namespace {

using json = nlohmann::ordered_json;

QString g_logPath;
int g_seq = 0;

void logRequest(qhttp::Exchange* ex, const json& body) {
    json line{{"method", ex->method().toStdString()},
              {"path", ex->path().toStdString()},
              {"query", ex->query().toStdString()},
              {"authorization", ex->header("authorization").toStdString()},
              {"x_api_key", ex->header("x-api-key").toStdString()},
              {"x_goog_api_key", ex->header("x-goog-api-key").toStdString()},
              {"user_agent", ex->header("user-agent").toStdString()},
              {"anthropic_version", ex->header("anthropic-version").toStdString()},
              {"headers",
               [ex] {
                   json names = json::array();
                   for (const auto& h : ex->head().headers)
                       names.push_back(h.first.toLower().toStdString());
                   return names;
               }()},
              {"body", body}};
    QFile f(g_logPath);
    if (f.open(QIODevice::Append))
        f.write(QByteArray::fromStdString(
            line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n"));
}

// What the newest turn asks for.
struct Ask {
    std::string text;        // the newest user text
    std::string toolResult;  // set when the turn carries a tool's result
    bool hasToolResult = false;
};

struct Plan {
    bool hang = false;
    bool holdAfterFirst = false;
    qint64 bigBytes = 0;
    int failStatus = 0;
    std::string command;  // a shell tool call
    std::string tool;     // a call of this tool with `input` (Messages only)
    json input;
    std::string text;  // a text answer
};

Plan planFor(const Ask& ask) {
    Plan p;
    if (ask.hasToolResult) {
        p.text = "tool said: " + ask.toolResult;
        return p;
    }
    static const QRegularExpression fail(QStringLiteral("FAIL_(\\d{3})"));
    const QString t = QString::fromStdString(ask.text);
    if (t.contains("HANG_FOREVER")) {
        p.hang = true;
        return p;
    }
    if (t.contains("HOLD_AFTER_FIRST")) {
        p.holdAfterFirst = true;
        return p;
    }
    static const QRegularExpression big(QStringLiteral("BIG_SSE_(\\d+)"));
    if (auto m = big.match(t); m.hasMatch()) {
        p.bigBytes = m.captured(1).toLongLong();
        return p;
    }
    if (auto m = fail.match(t); m.hasMatch()) {
        p.failStatus = m.captured(1).toInt();
        return p;
    }
    if (const qsizetype at = t.lastIndexOf("USE_TOOL: "); at >= 0) {
        const QString rest = t.mid(at + 10).section('\n', 0, 0).trimmed();
        const json input = json::parse(rest.section(' ', 1).toStdString(), nullptr, false);
        if (input.is_object()) {
            p.tool = rest.section(' ', 0, 0).toStdString();
            p.input = input;
            return p;
        }
    }
    if (const qsizetype at = t.lastIndexOf("RUN_TOOL: "); at >= 0) {
        p.command = t.mid(at + 10).section('\n', 0, 0).trimmed().toStdString();
        return p;
    }
    p.text = "hi from stub";
    return p;
}

std::string textOfContent(const json& content) {
    if (content.is_string()) return content.get<std::string>();
    std::string out;
    if (content.is_array())
        for (const auto& b : content)
            if (b.is_object() &&
                (b.value("type", "") == "text" || b.value("type", "") == "input_text"))
                out += b.value("text", "") + "\n";
    return out;
}

void fail(qhttp::Exchange* ex, int status) {
    const json err{
        {"type", "error"},
        {"error", {{"type", "api_error"}, {"message", "stub error " + std::to_string(status)}}}};
    ex->respond(status, QByteArray::fromStdString(err.dump()), "application/json");
}

void sse(qhttp::Exchange* ex, const char* event, const json& data) {
    QByteArray frame;
    if (event) frame += QByteArray("event: ") + event + "\n";
    frame += "data: " + QByteArray::fromStdString(data.dump()) + "\n\n";
    ex->write(frame);
}

// ---- Anthropic Messages

// `total` bytes of text deltas, written while the client keeps up.
void bigAnswer(qhttp::Exchange* ex, qint64 total) {
    sse(ex, "content_block_start",
        {{"type", "content_block_start"},
         {"index", 0},
         {"content_block", {{"type", "text"}, {"text", ""}}}});
    const std::string chunk(16 * 1024, 'x');
    const QByteArray frame =
        "event: content_block_delta\ndata: " +
        QByteArray::fromStdString(json{{"type", "content_block_delta"},
                                       {"index", 0},
                                       {"delta", {{"type", "text_delta"}, {"text", chunk}}}}
                                      .dump()) +
        "\n\n";
    auto left = std::make_shared<qint64>(total);
    auto pump = [ex, frame, left] {
        while (*left > 0 && ex->bytesPending() < (1 << 20)) {
            if (!ex->write(frame)) return;
            *left -= frame.size();
        }
        if (*left <= 0 && !ex->responseEnded()) {
            sse(ex, "content_block_stop", {{"type", "content_block_stop"}, {"index", 0}});
            sse(ex, "message_stop", {{"type", "message_stop"}});
            ex->end();
        }
    };
    QObject::connect(ex, &qhttp::Exchange::bytesWritten, ex, pump);
    pump();
}

void messages(qhttp::Exchange* ex, const json& body) {
    Ask ask;
    const json msgs = body.value("messages", json::array());
    for (auto it = msgs.rbegin(); it != msgs.rend(); ++it) {
        if (it->value("role", "") != "user") continue;
        const json& content = (*it)["content"];
        if (content.is_array())
            for (const auto& b : content)
                if (b.is_object() && b.value("type", "") == "tool_result") {
                    ask.hasToolResult = true;
                    const json& c = b["content"];
                    ask.toolResult = c.is_string() ? c.get<std::string>() : textOfContent(c);
                }
        ask.text = textOfContent(content);
        break;
    }
    const Plan plan = planFor(ask);
    if (plan.hang) return;  // the exchange stays open until the client goes
    if (plan.failStatus) return fail(ex, plan.failStatus);
    const std::string model = body.value("model", "claude-stub");
    const std::string id = "msg_stub_" + std::to_string(++g_seq);
    ex->beginResponse(200, {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}});
    const json usage{{"input_tokens", 10},
                     {"output_tokens", 1},
                     {"cache_read_input_tokens", 0},
                     {"cache_creation_input_tokens", 0}};
    sse(ex, "message_start",
        {{"type", "message_start"},
         {"message",
          {{"id", id},
           {"type", "message"},
           {"role", "assistant"},
           {"model", model},
           {"content", json::array()},
           {"stop_reason", nullptr},
           {"stop_sequence", nullptr},
           {"usage", usage}}}});
    if (plan.holdAfterFirst) return;  // open until the client goes
    if (plan.bigBytes > 0) return bigAnswer(ex, plan.bigBytes);
    std::string stop = "end_turn";
    if (!plan.command.empty() || !plan.tool.empty()) {
        stop = "tool_use";
        const bool shell = plan.tool.empty();
        sse(ex, "content_block_start",
            {{"type", "content_block_start"},
             {"index", 0},
             {"content_block",
              {{"type", "tool_use"},
               {"id", "toolu_stub_" + std::to_string(g_seq)},
               {"name", shell ? std::string("Bash") : plan.tool},
               {"input", json::object()}}}});
        const json input =
            shell ? json{{"command", plan.command}, {"description", "run"}} : plan.input;
        sse(ex, "content_block_delta",
            {{"type", "content_block_delta"},
             {"index", 0},
             {"delta", {{"type", "input_json_delta"}, {"partial_json", input.dump()}}}});
    } else {
        sse(ex, "content_block_start",
            {{"type", "content_block_start"},
             {"index", 0},
             {"content_block", {{"type", "text"}, {"text", ""}}}});
        // Two deltas, so that the reader sees the text grow.
        // Split between characters, never inside one (a Korean tool result is UTF-8).
        size_t half = plan.text.size() / 2;
        while (half > 0 && (static_cast<unsigned char>(plan.text[half]) & 0xC0) == 0x80) --half;
        for (const std::string& part : {plan.text.substr(0, half), plan.text.substr(half)})
            sse(ex, "content_block_delta",
                {{"type", "content_block_delta"},
                 {"index", 0},
                 {"delta", {{"type", "text_delta"}, {"text", part}}}});
    }
    sse(ex, "content_block_stop", {{"type", "content_block_stop"}, {"index", 0}});
    sse(ex, "message_delta",
        {{"type", "message_delta"},
         {"delta", {{"stop_reason", stop}, {"stop_sequence", nullptr}}},
         {"usage", {{"output_tokens", 5}}}});
    sse(ex, "message_stop", {{"type", "message_stop"}});
    ex->end();
}

// ---- OpenAI Responses

void responses(qhttp::Exchange* ex, const json& body) {
    Ask ask;
    const json input = body.value("input", json::array());
    if (!input.empty() && input.back().value("type", "") == "function_call_output") {
        ask.hasToolResult = true;
        const std::string out = input.back().value("output", "");
        // The tool's own output follows its "Output:" line.
        const auto at = out.find("Output:\n");
        ask.toolResult = at == std::string::npos ? out : out.substr(at + 8);
        while (!ask.toolResult.empty() && ask.toolResult.back() == '\n') ask.toolResult.pop_back();
    }
    for (auto it = input.rbegin(); it != input.rend(); ++it)
        if (it->value("type", "") == "message" && it->value("role", "") == "user") {
            ask.text = textOfContent((*it)["content"]);
            break;
        }
    const Plan plan = planFor(ask);
    if (plan.hang) return;  // the exchange stays open until the client goes
    if (plan.failStatus) return fail(ex, plan.failStatus);
    const std::string model = body.value("model", "gpt-stub");
    const std::string rid = "resp_stub_" + std::to_string(++g_seq);
    ex->beginResponse(200, {{"Content-Type", "text/event-stream"}});
    json response{{"id", rid},
                  {"object", "response"},
                  {"model", model},
                  {"status", "in_progress"},
                  {"output", json::array()}};
    sse(ex, "response.created", {{"type", "response.created"}, {"response", response}});
    sse(ex, "response.in_progress", {{"type", "response.in_progress"}, {"response", response}});
    json item;
    if (!plan.command.empty()) {
        const std::string callId = "call_stub_" + std::to_string(g_seq);
        const std::string args = json{{"cmd", plan.command}}.dump();
        item = {{"type", "function_call"}, {"id", "fc_" + callId}, {"status", "completed"},
                {"name", "exec_command"},  {"call_id", callId},    {"arguments", args}};
        json added = item;
        added["arguments"] = "";
        added["status"] = "in_progress";
        sse(ex, "response.output_item.added",
            {{"type", "response.output_item.added"}, {"output_index", 0}, {"item", added}});
        sse(ex, "response.function_call_arguments.delta",
            {{"type", "response.function_call_arguments.delta"},
             {"output_index", 0},
             {"item_id", item["id"]},
             {"delta", args}});
        sse(ex, "response.function_call_arguments.done",
            {{"type", "response.function_call_arguments.done"},
             {"output_index", 0},
             {"item_id", item["id"]},
             {"arguments", args}});
    } else {
        const std::string mid = "msg_stub_" + std::to_string(g_seq);
        item = {{"type", "message"},
                {"id", mid},
                {"status", "completed"},
                {"role", "assistant"},
                {"content", json::array({{{"type", "output_text"},
                                          {"text", plan.text},
                                          {"annotations", json::array()}}})}};
        json added{{"type", "message"},
                   {"id", mid},
                   {"status", "in_progress"},
                   {"role", "assistant"},
                   {"content", json::array()}};
        sse(ex, "response.output_item.added",
            {{"type", "response.output_item.added"}, {"output_index", 0}, {"item", added}});
        sse(ex, "response.content_part.added",
            {{"type", "response.content_part.added"},
             {"item_id", mid},
             {"output_index", 0},
             {"content_index", 0},
             {"part", {{"type", "output_text"}, {"text", ""}, {"annotations", json::array()}}}});
        sse(ex, "response.output_text.delta",
            {{"type", "response.output_text.delta"},
             {"item_id", mid},
             {"output_index", 0},
             {"content_index", 0},
             {"delta", plan.text}});
        sse(ex, "response.output_text.done",
            {{"type", "response.output_text.done"},
             {"item_id", mid},
             {"output_index", 0},
             {"content_index", 0},
             {"text", plan.text}});
        sse(ex, "response.content_part.done",
            {{"type", "response.content_part.done"},
             {"item_id", mid},
             {"output_index", 0},
             {"content_index", 0},
             {"part", item["content"][0]}});
    }
    sse(ex, "response.output_item.done",
        {{"type", "response.output_item.done"}, {"output_index", 0}, {"item", item}});
    response["status"] = "completed";
    response["output"] = json::array({item});
    response["usage"] = {{"input_tokens", 10},
                         {"input_tokens_details", {{"cached_tokens", 0}}},
                         {"output_tokens", 5},
                         {"output_tokens_details", {{"reasoning_tokens", 0}}},
                         {"total_tokens", 15}};
    sse(ex, "response.completed", {{"type", "response.completed"}, {"response", response}});
    ex->end();
}

// ---- Gemini

void generate(qhttp::Exchange* ex, const json& body) {
    Ask ask;
    const json contents = body.value("contents", json::array());
    if (!contents.empty()) {
        for (const auto& part : contents.back().value("parts", json::array())) {
            if (part.contains("functionResponse")) {
                ask.hasToolResult = true;
                const json& resp = part["functionResponse"].value("response", json::object());
                std::string out = resp.value("output", resp.dump());
                static const std::string key = "Output: ";
                if (auto at = out.find(key); at != std::string::npos) {
                    out = out.substr(at + key.size());
                    out = out.substr(0, out.find('\n'));
                }
                ask.toolResult = out;
            } else if (part.contains("text") && part["text"].is_string()) {
                ask.text += part["text"].get<std::string>() + "\n";
            }
        }
    }
    const Plan plan = planFor(ask);
    if (plan.hang) return;  // the exchange stays open until the client goes
    if (plan.failStatus) return fail(ex, plan.failStatus);
    ex->beginResponse(200, {{"Content-Type", "text/event-stream"}});
    json parts = json::array();
    if (!plan.command.empty())
        parts.push_back({{"functionCall",
                          {{"name", "run_shell_command"}, {"args", {{"command", plan.command}}}}}});
    else
        parts.push_back({{"text", plan.text}});
    const json chunk{
        {"candidates", json::array({{{"content", {{"role", "model"}, {"parts", parts}}},
                                     {"index", 0},
                                     {"finishReason", "STOP"}}})},
        {"usageMetadata",
         {{"promptTokenCount", 10}, {"candidatesTokenCount", 5}, {"totalTokenCount", 15}}}};
    ex->write("data: " + QByteArray::fromStdString(chunk.dump()) + "\r\n\r\n");
    ex->end();
}

void handle(qhttp::Exchange* ex) {
    ex->acceptBody();
    auto onBody = [ex] {
        if (!ex->bodyComplete()) return;
        const QByteArray raw = ex->readBody();
        const json body = json::parse(raw.toStdString(), nullptr, false);
        logRequest(ex, body.is_discarded() ? json(raw.toStdString()) : body);
        const QString path = ex->path();
        if (ex->method() != "POST") return ex->respond(404);
        if (path == "/v1/messages") return messages(ex, body);
        if (path == "/v1/responses") return responses(ex, body);
        if (path.startsWith("/v1beta/models/") && path.endsWith(":streamGenerateContent"))
            return generate(ex, body);
        ex->respond(404);
    };
    QObject::connect(ex, &qhttp::Exchange::bodyEnded, ex, onBody);
    onBody();
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const bool tls = argc == 6 && std::string(argv[3]) == "--tls";
    if (argc != 3 && !tls) {
        std::fprintf(stderr, "usage: corvane_fake_provider PORT LOGFILE [--tls CERT KEY]\n");
        return 64;
    }
    g_logPath = QString::fromLocal8Bit(argv[2]);
    qhttp::Server server;
    server.setHandler(handle);
    if (tls) {
        QFile certFile(QString::fromLocal8Bit(argv[4])), keyFile(QString::fromLocal8Bit(argv[5]));
        if (!certFile.open(QIODevice::ReadOnly) || !keyFile.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "cannot read the certificate or key\n");
            return 1;
        }
        QSslConfiguration c = QSslConfiguration::defaultConfiguration();
        c.setLocalCertificate(QSslCertificate(certFile.readAll(), QSsl::Pem));
        c.setPrivateKey(QSslKey(keyFile.readAll(), QSsl::Rsa, QSsl::Pem));
        server.setTlsConfiguration(c);
    }
    if (!server.listen(QHostAddress::LocalHost, static_cast<quint16>(std::atoi(argv[1])))) {
        std::fprintf(stderr, "cannot listen: %s\n", server.errorString().toUtf8().constData());
        return 1;
    }
    std::printf("listening %u\n", server.serverPort());
    std::fflush(stdout);
    return app.exec();
}
