// Marker lines, order targets, the exchange's texts and the bodies answering devices send.
#include "ai/coop/coop_text.h"

#include <QRegularExpression>
#include <QStringDecoder>

#include "ai/turn/prompt_builder.h"
#include "ai/turn/prompt_parts.h"
#include "ai/turn/text_util.h"
#include "chat/room_api/threads.h"
#include "i18n/tr.h"

namespace vq::app {

using turn_text::rightTrimmed;
using turn_text::u8;

namespace {

// A marker line may begin with blanks of any kind and characters that show nothing
// (zero-width, bidirectional marks): a reader sees the marker at the line's start.
const QRegularExpression& queryLine() {
    static const QRegularExpression re(QStringLiteral("^[\\s\\p{Cf}]*@@ai_query(\\?)?:\\s*(.*)$"),
                                       QRegularExpression::UseUnicodePropertiesOption);
    return re;
}
const QRegularExpression& orderLine() {
    static const QRegularExpression re(
        QStringLiteral("^[\\s\\p{Cf}]*@@ai_order(\\?)?(?:@([^:\\n]*))?:\\s*(.*)$"),
        QRegularExpression::UseUnicodePropertiesOption);
    return re;
}

bool holdsMarkerWord(const QString& text) {
    return text.contains(QStringLiteral("@@ai_query")) ||
           text.contains(QStringLiteral("@@ai_order"));
}

struct MarkerHit {
    qsizetype line = -1;
    QRegularExpressionMatch match;
};

MarkerHit firstMarker(const QStringList& lines, const QRegularExpression& re) {
    for (qsizetype i = 0; i < lines.size(); ++i) {
        QRegularExpressionMatch m = re.match(lines[i]);
        if (m.hasMatch()) return {i, m};
    }
    return {};
}

// The text from the marker's own start to the end of the answer.
QString tailFrom(const QStringList& lines, qsizetype at, const QString& start) {
    QStringList rest{start};
    rest += lines.mid(at + 1);
    return rest.join(u'\n').trimmed();
}

}  // namespace

QString cleanAnswerText(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text.at(i).unicode();
        if (c == u'\r' && i + 1 < text.size() && text.at(i + 1) == u'\n') continue;
        if (c == u'\r' || c == u'\v' || c == u'\f' || c == 0x0085 || c == 0x2028 || c == 0x2029)
            out.append(u'\n');
        else if (c == u'\n' || c == u'\t' || !(c < 0x20 || (c >= 0x7F && c <= 0x9F)))
            out.append(text.at(i));
    }
    return out;
}

bool holdsAiMarker(const QString& answer) {
    const QString text = cleanAnswerText(answer);
    if (!holdsMarkerWord(text)) return false;
    for (const QString& line : text.split(u'\n'))
        if (queryLine().match(line).hasMatch() || orderLine().match(line).hasMatch()) return true;
    return false;
}

QuerySplit splitAiQueryMarker(const QString& answer) {
    const QString text = cleanAnswerText(answer);
    if (!text.contains(QStringLiteral("@@ai_query"))) return {text, std::nullopt, false};
    const QStringList lines = text.split(u'\n');
    const MarkerHit hit = firstMarker(lines, queryLine());
    if (hit.line < 0) return {text, std::nullopt, false};
    QuerySplit out;
    out.head = rightTrimmed(lines.mid(0, hit.line).join(u'\n'));
    out.ask = hit.match.hasCaptured(1);
    const QString q = tailFrom(lines, hit.line, hit.match.captured(2));
    if (!q.isEmpty()) out.query = q;
    return out;
}

OrderSplit splitAiOrderMarker(const QString& answer) {
    const QString text = cleanAnswerText(answer);
    if (!text.contains(QStringLiteral("@@ai_order"))) return {text, std::nullopt, {}, false};
    const QStringList lines = text.split(u'\n');
    const MarkerHit hit = firstMarker(lines, orderLine());
    if (hit.line < 0) return {text, std::nullopt, {}, false};
    OrderSplit out;
    out.head = rightTrimmed(lines.mid(0, hit.line).join(u'\n'));
    out.ask = hit.match.hasCaptured(1);
    QString order = tailFrom(lines, hit.line, hit.match.captured(3));
    const QString list = hit.match.captured(2).trimmed();
    if (hit.match.hasCaptured(2) && (list == u8("방") || list == u8("@방"))) {
        // A room order: "<sub-room>: <order>".
        const qsizetype colon = order.indexOf(u':');
        const QString name = (colon < 0 ? order : order.left(colon)).trimmed();
        order = colon < 0 ? QString() : order.mid(colon + 1).trimmed();
        out.targets = {u8("방:") + name};
    } else if (hit.match.hasCaptured(2)) {
        for (const QString& t : hit.match.captured(2).split(u','))
            if (!t.trimmed().isEmpty()) out.targets << t.trimmed();
    }
    if (!order.isEmpty()) out.order = order;
    return out;
}

QString stripAiQueryMarker(const QString& answer) {
    const QString text = cleanAnswerText(answer);
    if (!holdsMarkerWord(text)) return text;
    QStringList kept;
    for (const QString& line : text.split(u'\n'))
        if (!queryLine().match(line).hasMatch() && !orderLine().match(line).hasMatch())
            kept << line;
    return kept.join(u'\n').trimmed();
}

bool orderTargets(const QStringList& targets, const QString& deviceName, const QString& email) {
    if (targets.isEmpty()) return true;
    QStringList keys;
    for (const QString& k : {deviceName, email, shortDisplayName(email)})
        if (!k.trimmed().isEmpty()) keys << k.trimmed().toLower();
    for (const QString& raw : targets) {
        QString t = raw.trimmed();
        if (t.startsWith(u8("방:"))) continue;
        if (t.startsWith(u'@')) t = t.mid(1);
        t = t.trimmed().toLower();
        if (t.isEmpty()) continue;
        if (t == u8("모두") || t == u"all" || t == u8("전원")) return true;
        for (const QString& k : keys)
            if (k == t || k.contains(t)) return true;
    }
    return false;
}

std::optional<QString> roomOrderTarget(const QStringList& targets) {
    if (targets.size() != 1) return std::nullopt;
    const QString t = targets.first().trimmed();
    if (!t.startsWith(u8("방:"))) return std::nullopt;
    const QString name = t.mid(2).trimmed();
    if (name.isEmpty()) return std::nullopt;
    return name;
}

QString orderLiveLabel(const QString& label, bool isOrder) {
    return label + QStringLiteral(" · ") + (isOrder ? u8("지시 실행") : u8("질의 응답"));
}

QString humanAiLabel(const QString& email) {
    const QString name = shortDisplayName(email);
    return tr(TextSet{name + u8("의 AI"), name + QStringLiteral("'s AI"), name + u8("のAI"),
                      name + u8("的 AI"), name + u8("的 AI")});
}

QString roomOrderLabel(const QString& roomTitle) {
    return roomTitle + u8(" 방");
}

namespace {

QString botPromptHead(const QString& base, const QString& botName) {
    return base + u8("\n\n너는 이 방의 ") + u'"' + botName + u'"';
}

}  // namespace

QString aiQueryBotPrompt(const QString& base, const QString& botName, const QString& qid,
                         const QString& text) {
    return botPromptHead(base, botName) + u8(" 봇이다. 위 대화에 게시된 AI 질의(query id ") + qid +
           u8(")에 네 기기의 파일·도구·관점으로 답하라. 너는 질의를 다시 게시할 수 없다(") +
           QStringLiteral("@@ai_query:") +
           u8(" 금지 — 1홉 제한). 답만 출력하라.\n\n--- 질의 전문 ---\n") + text + u'\n';
}

QString aiOrderBotPrompt(const QString& base, const QString& botName, const QString& qid,
                         const QString& text) {
    return botPromptHead(base, botName) + u8(" 봇이다. 위 대화에 게시된 AI 지시(order id ") + qid +
           u8(")를 **네 기기에서 수행**하라 — 실행·테스트·측정·진단·보고서 작성. 방 폴더의 "
              "공용 사본을 고치는 것은 지시 본문이 명시할 때만 한다(쓰기 권한은 발화자에게 "
              "있다). 60초를 넘길 수 있는 작업은 네 규칙팩의 런처 규약대로 띄우고, 그 경우 ") +
           u8("\"시작했다\"") +
           u8("와 job id·예상 시간을 결과로 보고하라. 너는 지시·질의를 다시 게시할 수 없다(") +
           QStringLiteral("@@ai_order") + u8("·") + QStringLiteral("@@ai_query:") +
           u8(" 금지 — 1홉 제한). 결과만 출력하라.\n\n--- 지시 전문 ---\n") + text + u'\n';
}

QString aiOrderProgressText(const QString& devName, const QString& qid) {
    return tr(TextSet{
        u8("⏳ ") + devName + u8("에서 지시를 수행하고 있습니다 (order id ") + qid +
            u8(") — 끝나면 결과를 올립니다."),
        u8("⏳ ") + devName + u8(" is carrying out the order (order id ") + qid +
            u8(") — the result follows when it is done."),
        u8("⏳ ") + devName + u8(" で指示を実行しています（order id ") + qid +
            u8("）— 終わったら結果を投稿します。"),
        u8("⏳ 正在 ") + devName + u8(" 上执行指令（order id ") + qid + u8("）— 完成后会发布结果。"),
        u8("⏳ 正在 ") + devName + u8(" 上執行指令（order id ") + qid +
            u8("）— 完成後會發布結果。")});
}

QString roomFolderCwdNote(const QString& folder) {
    return u8("\n(이 기기에서의 방 폴더 = CWD: ") + folder + QStringLiteral(")\n");
}

QString otherAccountCoopNote() {
    return tr(
        Texts{"(다른 계정의 요청으로 돈 턴은 방의 다른 AI에게 질의·지시를 보내지 않습니다)",
              "(A turn another account asked for sends no query or order to the room's other AIs)",
              "（他のアカウントの依頼で回ったターンは、ルームの他の AI に質問・指示を送りません）",
              "（应其他账户请求运行的回合不会向房间里的其他 AI 发送询问或指令）",
              "（應其他帳戶請求執行的回合不會向房間裡的其他 AI 傳送詢問或指令）"});
}

QString answerForOtherHost(const QString& text) {
    constexpr qsizetype kLeadChars = 8000;
    room_api::PostMessage asPosted;
    asPosted.text = text;
    if (asPosted.keptBytes() <= room_api::kOtherAccountMessageMax) return text;
    const QString kib = QString::number(room_api::kOtherAccountMessageMax / 1024);
    return room_api::leadOf(text, kLeadChars) +
           vq::tr(TextSet{
               u8("\n\n(답이 길어 앞부분만 보냈습니다 — 이 방의 호스트는 다른 계정의 메시지를 ") +
                   kib + u8(" KiB까지 받습니다)"),
               u8("\n\n(The answer was long, so only its beginning was sent — this room's host "
                  "takes a message of another account up to ") +
                   kib + u8(" KiB)"),
               u8("\n\n（回答が長いため先頭部分だけを送りました — このルームのホストが受け取る"
                  "他のアカウントのメッセージは ") +
                   kib + u8(" KiB までです）"),
               u8("\n\n（回答较长，只发送了开头部分 — 此房间的主机接收其他账户的消息最多 ") + kib +
                   u8(" KiB）"),
               u8("\n\n（回答較長，只傳送了開頭部分 — 此房間的主機接收其他帳戶的訊息最多 ") + kib +
                   u8(" KiB）")});
}

QString otherAccountSynthesisNote() {
    return vq::tr(TextSet{
        u8("(다른 계정의 답을 읽은 종합은 방의 다른 AI에게 다음 지시·질의를 보내지 않습니다)"),
        u8("(A synthesis that read another account's answer sends no next order or query to "
           "the room's other AIs)"),
        u8("（他のアカウントの回答を読んだまとめは、ルームの他の AI に次の指示・質問を"
           "送りません）"),
        u8("（读过其他账户回答的汇总不会向房间里的其他 AI 发送下一步指示或提问）"),
        u8("（讀過其他帳戶回答的彙整不會向房間裡的其他 AI 傳送下一步指示或提問）")});
}

QString emptyBotAnswerText() {
    return tr(Texts{
        "⚠️ 이 기기가 빈 답을 돌려줬습니다 (AI 실행 실패로 보입니다).",
        "⚠️ This device gave back an empty answer (the AI run seems to have failed).",
        "⚠️ この機器は空の回答を返しました（AI "
        "の実行に失敗したようです）。",
        "⚠️ 此设备返回了空回答（AI 运行似乎失败了）。",
        "⚠️ 此裝置傳回了空回答（AI 執行似乎失敗了）。"});
}

QString emptyAnswerText() {
    return tr(Texts{"(빈 답)", "(empty answer)", "（空の回答）", "（空回答）", "（空回答）"});
}

QString botFailText(const QString& botName, bool order, const QString& error) {
    const QString head = u8("⚠️ ") + botName;
    return (order ? tr(TextSet{head + u8(" 에서 지시를 수행하지 못했습니다: "),
                               head + u8(" could not carry out the order: "),
                               head + u8(" で指示を実行できませんでした: "),
                               head + u8(" 未能执行指令："), head + u8(" 未能執行指令：")})
                  : tr(TextSet{head + u8(" 에서 질의에 답하지 못했습니다: "),
                               head + u8(" could not answer the query: "),
                               head + u8(" で質問に回答できませんでした: "),
                               head + u8(" 未能回答询问："), head + u8(" 未能回答詢問：")})) +
           error;
}

QString noSubRoomNote(const QString& name, const QStringList& subRooms) {
    const QString quoted = u'"' + name + u'"';
    const QString listed = subRooms.join(QStringLiteral(", "));
    if (subRooms.isEmpty())
        return tr(TextSet{
            u8("방 지시 대상 ") + quoted +
                u8(" 서브방이 없습니다 (이 방에는 서브방이 없음). 지시를 "
                   "게시하지 않았습니다."),
            u8("No sub-room ") + quoted +
                u8(" to take the room order (this room has no sub-rooms). The order was not "
                   "posted."),
            u8("ルーム指示の宛先 ") + quoted +
                u8(" のサブルームがありません（このルームにはサブルームがありません）。指示は"
                   "投稿しませんでした。"),
            u8("没有房间指令的目标子房间 ") + quoted + u8("（此房间没有子房间）。未发布指令。"),
            u8("沒有房間指令的目標子房間 ") + quoted + u8("（此房間沒有子房間）。未發布指令。")});
    return tr(TextSet{
        u8("방 지시 대상 ") + quoted + u8(" 서브방이 없습니다 — 있는 서브방: ") + listed +
            u8(". 지시를 게시하지 않았습니다."),
        u8("No sub-room ") + quoted + u8(" to take the room order — its sub-rooms: ") + listed +
            u8(". The order was not posted."),
        u8("ルーム指示の宛先 ") + quoted + u8(" のサブルームがありません — 既存のサブルーム: ") +
            listed + u8("。指示は投稿しませんでした。"),
        u8("没有房间指令的目标子房间 ") + quoted + u8(" — 现有子房间：") + listed +
            u8("。未发布指令。"),
        u8("沒有房間指令的目標子房間 ") + quoted + u8(" — 現有子房間：") + listed +
            u8("。未發布指令。")});
}

QString subRoomTurnFailedText(const QString& error) {
    return tr(Texts{"⚠️ 서브방 턴을 돌리지 못했습니다: ",
                    "⚠️ The sub-room's turn could not run: ",
                    "⚠️ サブルームのターンを実行できませんでした: ",
                    "⚠️ 无法运行子房间的回合：",
                    "⚠️ 無法執行子房間的回合："}) +
           error;
}

QString subRoomInProgressNote() {
    return tr(Texts{
        "\n\n(진행 중 — 서브방의 백그라운드 작업이 끝나면 최종 결과가 이어서 올라옵니다)",
        "\n\n(In progress — the final result follows when the sub-room's background job ends)",
        "\n\n（進行中 — サブルームのバックグラウンド作業が終わると最終結果が続いて投稿されます）",
        "\n\n（进行中 — 子房间的后台任务结束后会接着发布最终结果）",
        "\n\n（進行中 — 子房間的背景工作結束後會接著發布最終結果）"});
}

QString markerRestText(bool order, bool ask) {
    if (order)
        return ask ? tr(Texts{"(방의 봇들에게 지시를 보낼지 확인을 기다립니다)",
                              "(Waiting for you to confirm the order to the room's bots)",
                              "（ルームのボットに指示を送るか確認を待っています）",
                              "（正在等待确认是否向房间的机器人发送指令）",
                              "（正在等待確認是否向房間的機器人傳送指令）"})
                   : tr(Texts{"(방의 봇들에게 지시를 보냅니다)",
                              "(Sending the order to the room's bots)",
                              "（ルームのボットに指示を送ります）",
                              "（正在向房间的机器人发送指令）", "（正在向房間的機器人傳送指令）"});
    return ask ? tr(Texts{"(방의 다른 AI에게 물어볼지 확인을 기다립니다)",
                          "(Waiting for you to confirm the query to the room's other AIs)",
                          "（ルームの他の AI に質問するか確認を待っています）",
                          "（正在等待确认是否询问房间里的其他 AI）",
                          "（正在等待確認是否詢問房間裡的其他 AI）"})
               : tr(Texts{"(방의 다른 AI들에게 질의를 보냅니다)",
                          "(Sending the query to the room's other AIs)",
                          "（ルームの他の AI に質問を送ります）",
                          "（正在向房间里的其他 AI 发送询问）",
                          "（正在向房間裡的其他 AI 傳送詢問）"});
}

// ---- the synthesis

namespace {

// The labels in every language: what a synthesis starts with, as the room shows it.
constexpr Texts kQuerySynthesis{"질의 종합", "Query synthesis", "質問のまとめ", "询问汇总",
                                "詢問彙整"};
constexpr Texts kOrderSynthesis{"지시 종합", "Order synthesis", "指示のまとめ", "指令汇总",
                                "指令彙整"};
// What the room says when the user stopped an exchange before all its answers came.
constexpr Texts kQueryCollectionStopped{
    "⏹ AI 질의 수집을 중단했습니다", "⏹ Stopped collecting the AI query's answers",
    "⏹ AI 質問の回答収集を中止しました", "⏹ 已停止收集 AI 询问的回复",
    "⏹ 已停止收集 AI 詢問的回覆"};
constexpr Texts kOrderCollectionStopped{
    "⏹ AI 지시 수집을 중단했습니다", "⏹ Stopped collecting the AI order's results",
    "⏹ AI 指示の結果収集を中止しました", "⏹ 已停止收集 AI 指令的结果",
    "⏹ 已停止收集 AI 指令的結果"};

bool startsWithAny(const QString& text, const Texts& t) {
    for (const char* label : {t.ko, t.en, t.ja, t.zh, t.zhHant})
        if (label && text.startsWith(QString::fromUtf8(label))) return true;
    return false;
}

}  // namespace

QString synthesisLabel(bool order) {
    return tr(order ? kOrderSynthesis : kQuerySynthesis);
}

bool isSynthesisText(const QString& text) {
    return startsWithAny(text, kQuerySynthesis) || startsWithAny(text, kOrderSynthesis);
}

QString synthesisInstruction(const SynthesisInput& in) {
    const QString label = synthesisLabel(in.order);
    const QString quoted = u'"' + label + u'"';
    // Names others chose (a bot's device, a room's title) stay on their line: none may open
    // a section that reads as an answer or as more of the instruction.
    const auto names = [](const QStringList& list) {
        QStringList out;
        for (const QString& n : list) out << oneLine(n);
        return out.join(QStringLiteral(", "));
    };
    QString s;
    if (in.roomOrder) {
        const QString pipeline =
            in.hop + 1 < 10
                ? u8("파이프라인의 다음 단계가 있으면 답 끝에 한 줄 ") + u'`' +
                      QStringLiteral("@@ai_order") + u8("@방:<서브방 이름>: <지시 전문>") + u'`' +
                      u8("으로 다음 서브방에 지시하라(이 방의 서브방: ") + names(in.subRooms) +
                      u8("). 이전 단계의 산출물 경로를 지시문에 넣어라. 외부 게시까지 사용자가 "
                         "원문으로 승인한 파이프라인이면 ") +
                      u8("\"사용자가 <원문>으로 게시까지 승인함\"") + u8("을 지시문에 명시하라. ")
                : u8("파이프라인 단계 상한(10)에 닿았다 — 더 지시하지 말고 사용자에게 보고하라. ");
        s = u8("[§13-12 방 지시 종합 턴] 네가 서브방에 보낸 지시(order id ") + in.qid +
            QStringLiteral(", ") + QString::number(in.hop + 1) +
            u8("단계)의 결과가 왔다. 결과를 사용자에게 보고하고, 서브방이 돌려준 산출물 경로를 "
               "그대로 적어라. ") +
            pipeline + u8("기기 지시·질의는 금지(") + QStringLiteral("@@ai_query:") +
            u8(", 기기 대상 ") + QStringLiteral("@@ai_order") + u8("). 답 본문은 ") + quoted +
            u8("으로 시작하라.") + u8("\n\n--- 원 지시 (대상: ") + names(in.targets) +
            QStringLiteral(") ---");
    } else if (in.order) {
        s = u8("[§13-9 지시 종합 턴] 네가 방에 게시한 AI 지시(order id ") + in.qid +
            u8(")의 결과가 모였다. 결과들을 취합해 사용자에게 보고하고, 그 결과로 이어서 해야 "
               "할 작업이 있으면 이 턴에서 계속하라(도구 사용 가능). 새 지시·질의를 게시하지 말 "
               "것(") +
            QStringLiteral("@@ai_order") + u8("·") + QStringLiteral("@@ai_query:") +
            u8(" 금지). 미응답·진행 중·거절 대상은 그대로 명시하라. 답 본문은 ") + quoted +
            u8("으로 시작하라.") + u8("\n\n--- 원 지시 (대상: ") +
            (in.targets.isEmpty() ? u8("방의 모든 봇") : names(in.targets)) +
            QStringLiteral(") ---");
    } else {
        s = u8("[§13-7 질의 종합 턴] 네가 방에 게시한 AI 질의(query id ") + in.qid +
            u8(")에 대한 답이 모였다. 이번 턴은 종합만 한다 — 새 질의를 게시하지 말 것(") +
            QStringLiteral("@@ai_query:") +
            u8(" 금지). 답들을 비교·정리해 한 번의 결론으로 사용자에게 보고하라. 미응답·거절 "
               "대상은 ") +
            u8("\"미응답\"") + u8("으로 명시하라. 답 본문은 ") + quoted + u8("으로 시작하라.") +
            u8("\n\n--- 원 질의 ---");
    }
    s += u'\n' + in.query;
    for (const QString& label : in.expected) {
        std::optional<QString> answer;
        for (const auto& [l, a] : in.answers)
            if (l == label) answer = a;
        const bool inProgress = in.order && answer && !in.finals.contains(label);
        s += u8("\n\n--- ") + oneLine(label) +
             (inProgress ? u8(" (진행 중 — 최종 결과 미도착)") : QString()) +
             QStringLiteral(" ---\n");
        if (answer)
            s += *answer;
        else if (in.declined.contains(label))
            s += u8("(미응답 — 응답을 거절함)");
        else
            s += u8("(미응답 — ") + (in.order ? u8("15분 안에 결과가") : u8("5분 안에 답이")) +
                 u8(" 없었음)");
    }
    if (in.expected.isEmpty())
        s += in.order ? u8("\n\n(이 방에 지시를 수행할 대상 봇이 없었다 — 그 사실을 보고하라)")
                      : u8("\n\n(이 방에 답할 다른 AI가 없었다 — 그 사실을 보고하라)");
    return s;
}

QString labelledSynthesis(const QString& reply, const QString& label) {
    const QString text = stripAiQueryMarker(reply).trimmed();
    // A reply that opens with a label of another language reads as one all the same.
    if (text.startsWith(label) || isSynthesisText(text)) return text;
    return label + QStringLiteral("\n\n") + text;
}

QString synthesisFailText(const QString& label, const QString& error, const QStringList& answered,
                          const QStringList& unanswered) {
    static constexpr Texts kFailed{
        " — ⚠️ 종합 턴을 돌리지 못했습니다: ",
        " — ⚠️ The synthesis turn could not run: ",
        " — ⚠️ まとめのターンを実行できませんでした: ",
        " — ⚠️ 无法运行汇总回合：", " — ⚠️ 無法執行彙整回合："};
    static constexpr Texts kReceived{
        "\n\n받은 답: ", "\n\nAnswers received: ", "\n\n受け取った回答: ", "\n\n已收到的回答：",
        "\n\n已收到的回答："};
    static constexpr Texts kNone{"없음", "none", "なし", "无", "無"};
    static constexpr Texts kUnanswered{
        " / 미응답: ", " / No answer: ", " / 未回答: ", " / 未回答：", " / 未回答："};
    QString s = label + tr(kFailed) + error + tr(kReceived) +
                (answered.isEmpty() ? tr(kNone) : answered.join(QStringLiteral(", ")));
    if (!unanswered.isEmpty()) s += tr(kUnanswered) + unanswered.join(QStringLiteral(", "));
    return s;
}

QString collectionStoppedText(bool order, const QString& qid) {
    return tr(order ? kOrderCollectionStopped : kQueryCollectionStopped) + QStringLiteral(" (") +
           (order ? QStringLiteral("order") : QStringLiteral("query")) + QStringLiteral(" id ") +
           qid + u')';
}

bool isCollectionStoppedText(const QString& text) {
    return startsWithAny(text, kQueryCollectionStopped) ||
           startsWithAny(text, kOrderCollectionStopped);
}

// ---- the dispatch stream

std::optional<room_api::StreamLine> readDispatchLine(const QByteArray& line) {
    QStringDecoder decode(QStringDecoder::Utf8);
    return room_api::StreamLine::fromLine(QString(decode(line)).trimmed().toUtf8());
}

}  // namespace vq::app
