#include "ai/engines/resident_protocols.h"

#include "ai/engine/stream_parsers.h"
#include "ai/engines/resident_engine.h"
#include "ai/run/ai_result.h"

namespace vq::app {

namespace {

using RJson = nlohmann::ordered_json;

QByteArray dumpLine(const RJson& j) {
    return QByteArray::fromStdString(j.dump(-1, ' ', false, RJson::error_handler_t::replace));
}

std::string utf8(const QString& s) {
    return s.toUtf8().toStdString();
}

QString textOf(const RJson& v) {
    if (v.is_string()) return QString::fromStdString(v.get<std::string>());
    if (v.is_null()) return {};
    return QString::fromStdString(v.dump(-1, ' ', false, RJson::error_handler_t::replace));
}

// An error member as the log shows it: its message when it has one, else its JSON.
QString errorOf(const RJson& error) {
    if (error.is_object()) {
        auto m = error.find("message");
        if (m != error.end() && m->is_string()) return textOf(*m);
    }
    return textOf(error);
}

bool isCodexEffort(const QString& model) {
    return model == u"low" || model == u"medium" || model == u"high" || model == u"xhigh";
}

RJson initializeParams() {
    return RJson{
        {"clientInfo", RJson{{"name", "corvane"}, {"title", "corvane"}, {"version", "1"}}}};
}

RJson initializedNotice() {
    return RJson{{"method", "initialized"}, {"params", RJson::object()}};
}

RJson setModelRequest(const QString& id, const QString& model) {
    return RJson{{"type", "control_request"},
                 {"request_id", utf8(id)},
                 {"request", RJson{{"subtype", "set_model"}, {"model", utf8(model)}}}};
}

RJson userLine(const char* typeKey, const QString& prompt) {
    RJson j;
    j[typeKey] = "user";
    j["message"] = RJson{{"role", "user"}, {"content", utf8(prompt)}};
    return j;
}

}  // namespace

// ---- claude

QList<QByteArray> ClaudeResidentProtocol::encodeTurn(const QString& prompt) {
    return {dumpLine(userLine("type", prompt))};
}

bool ClaudeResidentProtocol::consume(ResidentEngine& engine, const QString& line) {
    if (!line.contains(QLatin1String("control_response"))) return false;
    const RJson o = RJson::parse(line.toUtf8().toStdString(), nullptr, false);
    if (!o.is_object()) return false;
    auto type = o.find("type");
    if (type == o.end() || *type != "control_response") return false;
    const RJson* response = nullptr;
    if (auto r = o.find("response"); r != o.end() && r->is_object()) response = &*r;
    QString id;
    if (auto top = o.find("request_id"); top != o.end() && !top->is_null())
        id = textOf(*top);
    else if (response)
        if (auto inner = response->find("request_id"); inner != response->end())
            id = textOf(*inner);
    auto pending = engine.pendingControl().find(id);
    if (pending == engine.pendingControl().end() || (*pending)->done()) return false;
    bool ok = false;
    if (response)
        if (auto sub = response->find("subtype"); sub != response->end()) ok = *sub == "success";
    (*pending)->set(ok);
    return true;
}

QCoro::Task<bool> ClaudeResidentProtocol::setModel(ResidentEngine& engine, QString model) {
    const QString id = QStringLiteral("vq-setmodel-") + QString::number(engine.nextRequestNumber());
    auto answer = std::make_shared<OneShot<bool>>();
    engine.pendingControl().insert(id, answer);
    const RJson request = setModelRequest(id, model);
    bool ok = false;
    if (engine.writeLine(dumpLine(request)))
        ok = (co_await waitShot(answer, engine.time(), kSetModelWaitMs, &engine)).value_or(false);
    engine.pendingControl().remove(id);
    co_return ok;
}

// ---- antigravity

QList<QByteArray> AgyResidentProtocol::encodeTurn(const QString& prompt) {
    return {dumpLine(userLine("event", prompt))};
}

// ---- codex app-server

CodexAppServerProtocol::CodexAppServerProtocol(std::optional<QString> cwd,
                                               std::optional<QString> model)
    : cwd_(std::move(cwd)) {
    if (model && isCodexEffort(*model)) effort_ = model;
}

CodexAppServerProtocol::~CodexAppServerProtocol() {
    *alive_ = false;
    const auto waiting = pending_;
    for (const auto& outcome : waiting) outcome->set(Outcome{});
}

QCoro::Task<RJson> CodexAppServerProtocol::call(ResidentEngine& engine, QString method,
                                                RJson params, qint64 limitMs) {
    const QString ended =
        QStringLiteral("codex 프로세스가 ") + method + QStringLiteral(" 응답 전에 종료 (exit %1)");
    if (engine.exitCode()) throw AiError(ended.arg(*engine.exitCode()));
    const qint64 id = ++nextId_;
    auto outcome = std::make_shared<OneShot<Outcome>>();
    pending_.insert(id, outcome);
    RJson line;
    line["id"] = id;
    line["method"] = utf8(method);
    line["params"] = std::move(params);
    QString error;
    std::optional<Outcome> got;
    // The engine and this protocol may be gone when the wait ends (the engine's owner
    // let it go): only locals are touched until `alive` says otherwise.
    const std::shared_ptr<bool> alive = alive_;
    if (engine.writeLine(dumpLine(line), &error))
        got = co_await waitShot(outcome, engine.time(), limitMs, &engine);
    if (!*alive)
        throw AiError(QStringLiteral("codex ") + method + QStringLiteral(" 응답 전에 엔진이 멈춤"));
    pending_.remove(id);
    if (!error.isEmpty()) {
        if (engine.exitCode()) throw AiError(ended.arg(*engine.exitCode()));
        throw AiError(QStringLiteral("codex ") + method + QStringLiteral(" 보내기 실패: ") + error);
    }
    if (!got)
        throw AiError(QStringLiteral("codex ") + method + QStringLiteral(" 응답 없음 (") +
                      QString::number(limitMs / 1000) + QStringLiteral("초)"));
    if (got->exitCode) throw AiError(ended.arg(*got->exitCode));
    co_return *got->reply;
}

QCoro::Task<> CodexAppServerProtocol::handshake(ResidentEngine& engine) {
    // (built before the awaits: g++ 12 mishandles braced JSON inside co_await)
    const RJson hello = initializeParams();
    const RJson initialized = initializedNotice();
    auto initCall = call(engine, QStringLiteral("initialize"), hello, kInitializeMs);
    const RJson init = co_await std::move(initCall);
    if (auto e = init.find("error"); e != init.end())
        throw AiError(QStringLiteral("codex initialize 실패: ") + errorOf(*e));
    engine.writeLine(dumpLine(initialized));

    RJson params = RJson::object();
    if (cwd_ && !cwd_->isEmpty()) params["cwd"] = utf8(*cwd_);
    params["approvalPolicy"] = "never";
    params["sandbox"] = "danger-full-access";
    auto startCall =
        call(engine, QStringLiteral("thread/start"), std::move(params), kThreadStartMs);
    const RJson started = co_await std::move(startCall);
    if (auto e = started.find("error"); e != started.end())
        throw AiError(QStringLiteral("codex thread/start 실패: ") + errorOf(*e));
    std::optional<QString> id;
    if (auto r = started.find("result"); r != started.end() && r->is_object()) {
        if (auto t = r->find("thread"); t != r->end() && t->is_object())
            if (auto tid = t->find("id"); tid != t->end() && !tid->is_null()) id = textOf(*tid);
        if (!id)
            if (auto tid = r->find("threadId"); tid != r->end() && !tid->is_null())
                id = textOf(*tid);
    }
    if (!id || id->isEmpty())
        throw AiError(QStringLiteral("codex thread/start 응답에 threadId 없음"));
    threadId_ = id;
}

QList<QByteArray> CodexAppServerProtocol::encodeTurn(const QString& prompt) {
    if (!threadId_) throw AiError(QStringLiteral("codex 상주 스레드가 없다 — 핸드셰이크 실패"));
    const qint64 id = ++nextId_;
    turnRequestId_ = id;
    RJson params;
    params["threadId"] = utf8(*threadId_);
    params["input"] = RJson::array({RJson{{"type", "text"}, {"text", utf8(prompt)}}});
    if (effort_) params["effort"] = utf8(*effort_);
    RJson line;
    line["id"] = id;
    line["method"] = "turn/start";
    line["params"] = std::move(params);
    return {dumpLine(line)};
}

std::optional<RJson> CodexAppServerProtocol::autoAnswer(const QString& method,
                                                        const RJson& params) {
    if (method == u"item/commandExecution/requestApproval" ||
        method == u"item/fileChange/requestApproval")
        return RJson{{"decision", "acceptForSession"}};
    if (method == u"execCommandApproval" || method == u"applyPatchApproval")
        return RJson{{"decision", "approved_for_session"}};
    if (method == u"item/permissions/requestApproval") {
        RJson permissions = RJson::object();
        if (params.is_object())
            if (auto p = params.find("permissions"); p != params.end() && p->is_object())
                permissions = *p;
        return RJson{{"permissions", permissions}, {"scope", "session"}};
    }
    if (method == u"mcpServer/elicitation/request") return RJson{{"action", "decline"}};
    if (method == u"item/tool/requestUserInput") return RJson{{"answers", RJson::object()}};
    return std::nullopt;
}

void CodexAppServerProtocol::answerServerRequest(ResidentEngine& engine, const RJson& request) {
    const QString method = textOf(request["method"]);
    const RJson params = request.contains("params") ? request["params"] : RJson::object();
    const std::optional<RJson> result = autoAnswer(method, params);
    RJson reply;
    reply["id"] = request["id"];
    if (result)
        reply["result"] = *result;
    else
        reply["error"] =
            RJson{{"code", -32601}, {"message", utf8("corvane: " + method + " 미지원")}};
    // The host's user is never asked; a reply that cannot be written is let go.
    engine.writeLine(dumpLine(reply));
    if (engine.log())
        engine.log()(QStringLiteral("resident: codex 요청 ") + method + QStringLiteral(" → ") +
                     (result ? QStringLiteral("자동 승인") : QStringLiteral("미지원 응답")));
}

bool CodexAppServerProtocol::consume(ResidentEngine& engine, const QString& line) {
    if (!line.contains(QLatin1String("\"id\""))) return false;
    const RJson o = RJson::parse(line.toUtf8().toStdString(), nullptr, false);
    if (!o.is_object()) return false;
    if (o.contains("method") && o.contains("id")) {
        answerServerRequest(engine, o);
        return true;
    }
    const auto idIt = o.find("id");
    if (idIt == o.end() || !(idIt->is_number_integer() || idIt->is_number_unsigned())) return false;
    const qint64 id = idIt->is_number_unsigned() ? static_cast<qint64>(idIt->get<quint64>())
                                                 : idIt->get<qint64>();
    if (turnRequestId_ && id == *turnRequestId_) {
        turnRequestId_.reset();
        if (auto e = o.find("error"); e != o.end()) {
            // A refused turn would otherwise hold the thread until the user stops it: it
            // ends as a completion carrying the refusal.
            RJson done;
            done["method"] = "turn/completed";
            done["params"] =
                RJson{{"turn", RJson{{"error", RJson{{"message", utf8(errorOf(*e))}}}}}};
            engine.deliverToTurn(QString::fromUtf8(dumpLine(done)));
            return true;
        }
    }
    if (auto p = pending_.find(id); p != pending_.end() && !(*p)->done()) {
        (*p)->set(Outcome{o, std::nullopt});
        return true;
    }
    return o.contains("result") || o.contains("error");
}

QCoro::Task<bool> CodexAppServerProtocol::setModel(ResidentEngine&, QString model) {
    if (!isCodexEffort(model)) co_return false;
    effort_ = model;
    co_return true;
}

void CodexAppServerProtocol::processExited(ResidentEngine&, int code) {
    const auto waiting = pending_;
    for (const auto& outcome : waiting) outcome->set(Outcome{std::nullopt, code});
}

// ---- choosing

std::unique_ptr<ResidentProtocol> residentProtocolFor(ResidentMode mode,
                                                      const std::optional<QString>& cwd,
                                                      const std::optional<QString>& model) {
    switch (mode) {
        case ResidentMode::claudeStreamJson:
            return std::make_unique<ClaudeResidentProtocol>();
        case ResidentMode::codexAppServer:
            return std::make_unique<CodexAppServerProtocol>(cwd, model);
        case ResidentMode::agyStreamJson:
            return std::make_unique<AgyResidentProtocol>();
        case ResidentMode::none:
            break;
    }
    return nullptr;
}

QStringList residentArgv(const AiEngineSpec& spec, const QStringList& extra) {
    const QStringList streamIn{QStringLiteral("--input-format"), QStringLiteral("stream-json")};
    switch (spec.residentMode()) {
        case ResidentMode::claudeStreamJson:
            return spec.argv + streamIn + extra;
        case ResidentMode::codexAppServer:
            return {spec.argv.value(0), QStringLiteral("app-server"), QStringLiteral("--stdio")};
        case ResidentMode::agyStreamJson:
            return spec.argv + streamIn;
        case ResidentMode::none:
            break;
    }
    return {};
}

}  // namespace vq::app
