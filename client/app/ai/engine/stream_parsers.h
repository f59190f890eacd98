#pragma once
// Readers of the engines' standard output, one per output dialect. Each takes the
// output line by line and keeps what the turn needs: the reply (final or so far), the
// tool actions, the session to resume, the model and the token usage.
//
// feed() never throws: a line that is not JSON, or not shaped as expected, changes
// nothing and returns false. It returns true when the reply, the actions or the result
// changed, which is when the caller publishes progress.
#include <QList>
#include <QSet>
#include <QString>

#include <optional>

#include <nlohmann/json.hpp>

#include "chat/ai_records.h"

namespace vq::app {

class AiStreamParser {
  public:
    virtual ~AiStreamParser() = default;
    virtual bool feed(const QString& line) = 0;
    // The result when one is set, else the collected text; trimmed.
    virtual QString replySoFar() const;

    const QList<AiAction>& actions() const { return actions_; }
    const std::optional<QString>& result() const { return result_; }
    const QString& text() const { return text_; }
    const std::optional<QString>& model() const { return model_; }
    const std::optional<QString>& sessionId() const { return sessionId_; }
    bool done() const { return done_; }
    std::optional<qint64> inputTokens() const { return inputTokens_; }
    std::optional<qint64> cachedTokens() const { return cachedTokens_; }

  protected:
    QList<AiAction> actions_;
    std::optional<QString> result_;
    QString text_;
    std::optional<QString> model_;
    std::optional<QString> sessionId_;
    bool done_ = false;
    std::optional<qint64> inputTokens_;
    std::optional<qint64> cachedTokens_;
};

// gemini and custom commands: every line is reply text.
class PlainTextParser final : public AiStreamParser {
  public:
    bool feed(const QString& line) override;
};

// claude -p --output-format stream-json --include-partial-messages.
class ClaudeStreamParser final : public AiStreamParser {
  public:
    bool feed(const QString& line) override;
    QString replySoFar() const override;

  private:
    bool feedObject(const nlohmann::json& o);
    // Text deltas of the block being streamed; the whole block replaces them when the
    // assistant message arrives, so the text is never shown twice.
    QString partial_;
};

// codex exec --json (both item forms and the older "msg" form).
class CodexStreamParser final : public AiStreamParser {
  public:
    bool feed(const QString& line) override;

  private:
    bool feedObject(const nlohmann::json& o);
    QSet<QString> seen_;
};

// codex app-server notifications (requests and responses are taken out before this).
class CodexAppServerParser final : public AiStreamParser {
  public:
    bool feed(const QString& line) override;
    const std::optional<QString>& error() const { return error_; }

  private:
    bool feedObject(const nlohmann::json& o);
    QSet<QString> seen_;
    std::optional<QString> error_;
};

// agy --output-format stream-json.
class AntigravityStreamParser final : public AiStreamParser {
  public:
    bool feed(const QString& line) override;
    const std::optional<QString>& conversationId() const { return conversationId_; }

  private:
    bool feedObject(const nlohmann::json& o);
    QSet<qint64> seenSteps_;
    std::optional<QString> conversationId_;
};

// The one-line summary of a tool's input shown beside the tool's name.
QString summarizeToolInput(const QString& tool, const nlohmann::json& input);
// antigravity's tool names in the common vocabulary ("run_command" → "Bash").
QString antigravityToolLabel(const QString& name);
// Longer than 140 UTF-16 units: the first 140 and "…".
QString clipDetail(const QString& s);
// An error text that is itself JSON {"error": {"message": m}} gives m; else unchanged.
QString apiMessageOf(const QString& text);
// A JSON value as text: a string as is, null as "", anything else in its JSON form.
QString jsonAsText(const nlohmann::json& v);

}  // namespace vq::app
