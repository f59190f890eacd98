#pragma once
// What the AI did, under an answer: a header that unfolds the tool actions, the model
// that answered (and what it was raised from) and how the turn was classified. The two
// chips are buttons only when the pane hands in their actions.
//
//   ActionLog::Input in{m.actions, m.judge, m.model, m.modelFrom, m.modelWhy, m.modelFlagT};
//   auto* log = new ActionLog(env, in, ladder, onJudge, onModel);   // either may be empty

#include <QList>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

#include "chat/ai_records.h"
#include "ui/chat/pane_env.h"

namespace vq {
class VqIcon;
class VqLabel;
}  // namespace vq

namespace vq::app {
class AppTimer;
}

namespace vq::chat {

class Chip;
class RichText;
class TextButton;

class ActionLog : public QWidget {
    Q_OBJECT
  public:
    struct Input {
        QList<app::AiAction> actions;
        std::optional<QString> judge;
        std::optional<QString> model;
        std::optional<QString> modelFrom;
        std::optional<QString> modelWhy;
        bool topModelSuggested = false;
        bool operator==(const Input&) const = default;
    };
    ActionLog(PaneEnvPtr env, const Input& input, const QList<app::ModelChoice>& ladder,
              std::function<void()> onJudge, std::function<void()> onModel,
              QWidget* parent = nullptr);

    // New data in place: the list stays as open as it was.
    void setInput(const Input& input, std::function<void()> onJudge, std::function<void()> onModel);
    bool expanded() const { return expanded_; }
    void setExpanded(bool expanded);
    // The header that unfolds the list (a button only with actions).
    QWidget* header() const;
    Chip* modelChip() const { return modelChip_; }
    Chip* judgeChip() const { return judgeChip_; }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;

  private:
    class Header;
    void rebuild();
    int place(int width, bool apply) const;

    PaneEnvPtr env_;
    Input in_;
    QList<app::ModelChoice> ladder_;
    std::function<void()> onJudge_, onModel_;
    bool expanded_ = false;

    Header* header_ = nullptr;
    Chip* judgeChip_ = nullptr;
    Chip* modelChip_ = nullptr;
    VqLabel* fromLabel_ = nullptr;
    VqLabel* reason_ = nullptr;
    struct Row {
        VqIcon* icon;
        VqLabel* tool;
        VqLabel* detail;
    };
    QList<Row> rows_;
};

// A fenced code block: the language (or "code"), a copy button, the code.
class CodeBlock : public QWidget {
    Q_OBJECT
  public:
    CodeBlock(PaneEnvPtr env, const QString& lang, const QString& code, QWidget* parent = nullptr);
    ~CodeBlock() override;
    void setCode(const QString& lang, const QString& code);
    QString code() const { return code_; }
    bool copied() const { return copied_; }
    QWidget* copyButton() const;
    RichText* body() const { return body_; }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

  signals:
    // The code's selection menu, and the menu of the bubble it sits in (RichText's).
    void menuRequested(QPoint globalPos);
    void bubbleMenuRequested(QPoint globalPos);

  protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;

  private:
    void copy();
    void showCopied(bool copied);

    PaneEnvPtr env_;
    QString code_;
    bool copied_ = false;
    VqLabel* lang_;
    TextButton* copyButton_;
    RichText* body_;
    std::unique_ptr<app::AppTimer> reset_;
};

}  // namespace vq::chat
