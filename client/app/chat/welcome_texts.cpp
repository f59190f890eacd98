// The first message of a new plain chat, in the five languages of the app.
#include "chat/welcome_texts.h"

namespace vq::app {

QString newThreadWelcome(AppLang lang) {
    switch (lang) {
        case AppLang::ko:
            return QString::fromUtf8(
                "안녕하세요 👋 여기는 AI와 나누는 1:1 대화예요. 내 정액제 구독으로 그대로 "
                "동작합니다(API 토큰 아님).\n\n· 프로젝트와 달리 작업 폴더·자산화가 없는 가벼운 "
                "대화예요 — 대화를 프로젝트로 쌓고 싶으면 마이 프로젝트에서 새 프로젝트를 "
                "만드세요.\n· 파일은 아래 ＋(첨부)로 줄 수 있어요.\n· 답변의 문장을 끌어 "
                "\"AI문의\"로 이어 물어볼 수도 있어요.\n\n무엇을 도와드릴까요?");
        case AppLang::en:
            return QString::fromUtf8(
                "Hi 👋 This is a one-on-one chat with the AI. It runs on your own subscription (no "
                "API tokens).\n\n· Unlike a project, this is a lightweight chat with no working "
                "folder or asset-building — to grow a conversation into a project, create one in "
                "My Projects.\n· Attach files with the ＋ below.\n· You can also select text in a "
                "reply and \"Ask AI\" to follow up.\n\nHow can I help?");
        case AppLang::zhHans:
            return QString::fromUtf8(
                "你好 👋 这是与 AI 的一对一对话。使用你自己的订阅运行（非 API 令牌）。\n\n· "
                "与项目不同，这是没有工作文件夹和资产沉淀的轻量对话 — "
                "若要把对话沉淀为项目，请在“我的项目”中创建项目。\n· 用下方 ＋ 添加文件。\n· "
                "也可以选中回复中的文字用\"询问 AI\"追问。\n\n有什么可以帮您？");
        case AppLang::zhHant:
            return QString::fromUtf8(
                "你好 👋 這是與 AI 的一對一對話。使用你自己的訂閱運行（非 API 權杖）。\n\n· "
                "與專案不同，這是沒有工作資料夾和資產沉澱的輕量對話 — "
                "若要把對話沉澱為專案，請在「我的專案」中建立專案。\n· 用下方 ＋ 新增檔案。\n· "
                "也可以選取回覆中的文字用「詢問 AI」追問。\n\n有什麼可以幫您？");
        case AppLang::ja:
            return QString::fromUtf8(
                "こんにちは 👋 ここは AI との 1 対 1 "
                "のチャットです。ご自身のサブスクリプションで動作します（API トークン不要）。\n\n· "
                "プロジェクトと違い、作業フォルダや資産化のない軽量なチャットです — "
                "会話をプロジェクトに育てたい場合は「マイプロジェクト」で作成してください。\n· "
                "下の ＋ でファイルを添付できます。\n· 返信の文を選んで「AI "
                "に質問」で続けて聞くこともできます。\n\n何かお手伝いできますか？");
    }
    return newThreadWelcome(AppLang::en);
}

}  // namespace vq::app
