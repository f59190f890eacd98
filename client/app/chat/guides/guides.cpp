#include "chat/guides/guides.h"

#include <QFile>
#include <QRegularExpression>

namespace vq::app::rooms {

namespace {

const QStringList& scopes() {
    static const QStringList s = {QStringLiteral("공통"), QStringLiteral("데스크톱"),
                                  QStringLiteral("모바일"), QStringLiteral("윈도우"),
                                  QStringLiteral("맥")};
    return s;
}

// Trims the collected text of one message and appends what is left.
void flush(QString& collected, QStringList& segments) {
    static const QRegularExpression image(QStringLiteral("^!\\[[^\\]]*\\]\\([^)]*\\)\\s*$"));
    static const QRegularExpression link(
        QStringLiteral("\\[([^\\]]*)\\]\\((https?://[^\\s)]+)\\)"));
    static const QRegularExpression breaks(QStringLiteral("\\n{3,}"));
    QString text = collected.trimmed();
    collected.clear();
    if (text.isEmpty()) return;
    if (image.match(text).hasMatch()) text.clear();
    text.replace(link, QStringLiteral("\\1 \\2"));
    text.replace(breaks, QStringLiteral("\n\n"));
    text = text.trimmed();
    if (!text.isEmpty()) segments.append(text);
}

// The text of `lang` among the five, given in the order ko, en, zh-Hans, zh-Hant, ja.
QString pick5(AppLang lang, const char* ko, const char* en, const char* zhHans, const char* zhHant,
              const char* ja) {
    switch (lang) {
        case AppLang::ko:
            return QString::fromUtf8(ko);
        case AppLang::zhHans:
            return QString::fromUtf8(zhHans);
        case AppLang::zhHant:
            return QString::fromUtf8(zhHant);
        case AppLang::ja:
            return QString::fromUtf8(ja);
        case AppLang::en:
            break;
    }
    return QString::fromUtf8(en);
}

}  // namespace

const QStringList& guideNames() {
    static const QStringList names = {
        QStringLiteral("guide_1_start"),       QStringLiteral("guide_2_ai_setup"),
        QStringLiteral("guide_3_ai_chat"),     QStringLiteral("guide_4_xiltalk"),
        QStringLiteral("guide_5_xilshare"),    QStringLiteral("guide_6_backup"),
        QStringLiteral("guide_7_vpn"),         QStringLiteral("guide_8_remote"),
        QStringLiteral("guide_9_remote_pairs")};
    return names;
}

const QStringList& guideActions() {
    static const QStringList actions = {QStringLiteral("chat-new"), QStringLiteral("ai-setup"),
                                        QStringLiteral("xiltalk"),  QStringLiteral("xilshare"),
                                        QStringLiteral("backup"),   QStringLiteral("network"),
                                        QStringLiteral("settings")};
    return actions;
}

bool scopeVisible(const QString& scope) {
    return scope == u"공통" || scope == u"데스크톱" || scope == u"맥";
}

QString guideAskHint(AppLang lang) {
    return pick5(lang, "여기에 바로 질문하셔도 됩니다 — 입력하면 그대로 AI 대화로 이어집니다.",
                 "You can ask right here — anything you type continues as an AI chat.",
                 "可以直接在这里提问 — 输入的内容会直接接入 AI 对话。",
                 "可以直接在這裡提問 — 輸入的內容會直接接入 AI 對話。",
                 "ここでそのまま質問できます — 入力すればそのまま AI との対話に続きます。");
}

std::optional<GuideDoc> parseGuide(const QString& name, const QString& text, AppLang lang) {
    static const QRegularExpression comment(QStringLiteral("<!--.*?-->"));
    static const QRegularExpression button(QStringLiteral("^@버튼:\\s*([a-z-]+)\\s*\\|\\s*(.*)$"));
    QString src = text;
    src.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    if (src.startsWith(QChar(0xFEFF))) src.remove(0, 1);
    QStringList lines = src.split(u'\n');
    for (QString& l : lines) l.remove(comment);
    if (lines.isEmpty()) return std::nullopt;
    const QString first = lines.first().trimmed();
    if (!first.startsWith(u'#')) return std::nullopt;
    qsizetype at = 0;
    while (at < first.size() && first.at(at) == u'#') ++at;
    const QString title = first.mid(at).trimmed();
    if (title.isEmpty()) return std::nullopt;

    GuideDoc doc;
    doc.name = name;
    doc.title = title;
    QString scope = QStringLiteral("공통");
    QString collected;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        QString line = lines.at(i);
        while (!line.isEmpty() && line.back().isSpace()) line.chop(1);
        const QString t = line.trimmed();
        if (t.startsWith(u'@') && scopes().contains(t.mid(1))) {
            flush(collected, doc.segments);
            scope = t.mid(1);
            continue;
        }
        if (!scopeVisible(scope)) continue;
        if (const auto m = button.match(t); m.hasMatch()) {
            doc.action = m.captured(1);
            QString label = m.captured(2);
            while (!label.isEmpty() && label.back().isSpace()) label.chop(1);
            doc.actionLabel = label;
            continue;
        }
        if (t.startsWith(QStringLiteral("@위젯:"))) continue;
        if (t == u"---") {
            flush(collected, doc.segments);
            continue;
        }
        collected += line + u'\n';
    }
    flush(collected, doc.segments);
    if (doc.segments.isEmpty()) return std::nullopt;
    doc.segments.append(guideAskHint(lang));
    return doc;
}

QString guideLangDir(AppLang lang) {
    switch (lang) {
        case AppLang::ko:
            return {};
        case AppLang::en:
            return QStringLiteral("en");
        case AppLang::zhHans:
            return QStringLiteral("zh-Hans");
        case AppLang::zhHant:
            return QStringLiteral("zh-Hant");
        case AppLang::ja:
            return QStringLiteral("ja");
    }
    return QStringLiteral("en");
}

QList<AppLang> guideLangOrder(AppLang lang) {
    QList<AppLang> order{lang};
    if (lang == AppLang::zhHant) order << AppLang::zhHans;
    for (AppLang next : {AppLang::en, AppLang::ko})
        if (!order.contains(next)) order << next;
    return order;
}

QList<GuideDoc> loadGuideDocs(AppLang lang, const QString& dir) {
    QList<GuideDoc> out;
    const QString base = dir.isEmpty() ? QStringLiteral(":/assets/guides") : dir;
    for (const QString& name : guideNames()) {
        for (AppLang from : guideLangOrder(lang)) {
            const QString sub = guideLangDir(from);
            QFile f(base + u'/' + (sub.isEmpty() ? QString() : sub + u'/') + name +
                    QStringLiteral(".md"));
            if (!f.open(QIODevice::ReadOnly)) continue;
            // The ask-here hint is always the current language's.
            if (auto doc = parseGuide(name, QString::fromUtf8(f.readAll()), lang)) {
                out.append(*doc);
                break;
            }
        }
    }
    return out;
}

void GuideActions::requestGuideAction(const QString& action) {
    pending_ = action;
    ++tick_;
    emit tickChanged(tick_);
}

std::optional<QString> GuideActions::take() {
    auto out = pending_;
    pending_.reset();
    return out;
}

QString roomGuideText(AppLang lang) {
    return pick5(
        lang,
        "여기는 프로젝트예요 — 말이 쌓여 자산이 되는 방입니다 📁\n\n"
        "· 방 하나 = 프로젝트/주제 하나로 쓰세요. 잡담은 일반 대화 탭이 맞아요.\n"
        "· 입력창의 AI 버튼을 끄고 쓰면 메모처럼 기록만 되고, 켜고 쓰면 참여 기기들이 답해요.\n"
        "· 결정과 숫자는 대화에 말로 남겨 주세요 — 밖에서 정한 건 AI가 모릅니다.\n"
        "· 파일은 첨부(＋)나 공유 폴더로 주면 방 맥락에 묶여요.\n"
        "· 시키는 법: 방+기간+문서종류. 예) \"이 방 지난달 내용, 주간보고서로 정리해줘\"\n\n"
        "첫 메시지를 보내면 AI가 방 이름부터 정해 드려요 — 작업 폴더도 같은 이름으로 함께 "
        "바뀝니다.",
        "This is a project — where conversation accumulates into assets 📁\n\n"
        "· Use one room per project/topic. Casual chat belongs in the chat tab.\n"
        "· With the AI button off, your text is kept like a memo; on, participating devices "
        "reply.\n"
        "· Say decisions and numbers in the room — the AI can't know what was decided "
        "elsewhere.\n"
        "· Give files via attach (＋) or a shared folder so they bind to the room's context.\n"
        "· How to ask: room + period + document type. e.g. \"Summarize last month here as a "
        "weekly report.\"\n\n"
        "Send your first message and the AI will start by settling the room name — the working "
        "folder is renamed to match.",
        "这里是项目 — 对话在这里沉淀为资产 📁\n\n"
        "· 一个房间 = 一个项目/主题。闲聊请用对话标签页。\n"
        "· 关闭 AI 按钮时只作记录（像备忘录）；打开时参与设备会回复。\n"
        "· 决定和数字请在房间里说出来 — 房间外定的事 AI 不知道。\n"
        "· 文件用附件（＋）或共享文件夹提供，会绑定到房间上下文。\n"
        "· 吩咐方式：房间+期间+文档类型。例）\"把这个房间上个月的内容整理成周报\"\n\n"
        "发送第一条消息后，AI 会先和你确定房间名称和工作文件夹。",
        "這裡是專案 — 對話在這裡沉澱為資產 📁\n\n"
        "· 一個房間 = 一個專案/主題。閒聊請用對話標籤頁。\n"
        "· 關閉 AI 按鈕時只作記錄（像備忘錄）；開啟時參與裝置會回覆。\n"
        "· 決定和數字請在房間裡說出來 — 房間外定的事 AI 不知道。\n"
        "· 檔案用附件（＋）或共享資料夾提供，會綁定到房間脈絡。\n"
        "· 吩咐方式：房間+期間+文件類型。例）\"把這個房間上個月的內容整理成週報\"\n\n"
        "發送第一則訊息後，AI 會先和你確定房間名稱和工作資料夾。",
        "ここはプロジェクト — 会話が資産として積み上がる部屋です 📁\n\n"
        "· 1 ルーム = 1 プロジェクト/テーマで使ってください。雑談はチャットタブへ。\n"
        "· AI ボタンをオフにするとメモのように記録だけ、オンにすると参加機器が答えます。\n"
        "· 決定や数字はルームの中で言葉にしてください — 外で決めたことを AI は知りません。\n"
        "· ファイルは添付（＋）か共有フォルダで渡すと、ルームの文脈に結び付きます。\n"
        "· 頼み方: ルーム+期間+文書種類。例）「このルームの先月分を週報にまとめて」\n\n"
        "最初のメッセージを送ると、AI がまずルーム名と作業フォルダを一緒に決めます。");
}

QString roomGuideSeedText(AppLang lang, bool named) {
    const QString text = roomGuideText(lang);
    if (!named) return text;
    const qsizetype cut = text.lastIndexOf(QStringLiteral("\n\n"));
    const QString head = cut < 0 ? text : text.left(cut);
    return head + QStringLiteral("\n\n") +
           pick5(lang,
                 "이름은 이미 정해졌어요 — 작업 폴더도 같은 이름으로 만들어 뒀습니다. 바로 "
                 "시작하세요.",
                 "The name is set — the working folder was created with the same name. Go ahead "
                 "and start.",
                 "名称已确定 — 工作文件夹也已用同名创建。可以直接开始。",
                 "名稱已確定 — 工作資料夾也已用同名建立。可以直接開始。",
                 "名前は決まっています — "
                 "作業フォルダも同じ名前で作成済みです。そのまま始めてください。");
}

}  // namespace vq::app::rooms
