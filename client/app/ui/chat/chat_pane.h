#pragma once
// The chat pane: the mode bar, the message list of the current thread (or the empty
// views), the "New message" pill and the slots that later screens fill (banners, find
// bar, composer). It owns no conversation data: it draws the backend's state and calls
// its operations.
//
//   auto builders = std::make_shared<PaneBuilders>();
//   builders->set(PaneSlot::composer, [](ChatPane& p) { return new Composer(p); });
//   auto* pane = new ChatPane(backend, time, builders);
//
// Following new content: a change that grows the list while the user is within 120 px
// of the bottom scrolls back to it (180 ms); further up, the pill appears instead and
// hides again within 40 px of the bottom. A thread switch jumps to the bottom.

#include <QPointer>
#include <QSet>
#include <QStringList>
#include <QWidget>

#include <array>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "ui/chat/chat_pane_backend.h"
#include "ui/chat/message_list.h"
#include "ui/chat/pane_env.h"

class QStackedLayout;
class QVBoxLayout;

namespace vq::app {
class AppTime;
}

namespace vq::chat {

class BottomSheet;
class ChatPane;
class LiveChip;
class ModeLabel;
class TextButton;

namespace cards {
class AttachmentSource;
class LinkPreviewCache;
}  // namespace cards

// Places later screens fill, top to bottom.
enum class PaneSlot {
    hostBanner,
    findBar,
    approvals,
    setupBanner,
    lowMemoryBanner,
    proposal,
    composer,
};
inline constexpr int kPaneSlotCount = 7;

// What the screens around the pane put into it. Filled before panes are built and handed
// to each; what it holds lives as long as the last pane built over it.
struct PaneBuilders {
    using SlotBuilder = std::function<QWidget*(ChatPane&)>;
    // A slot without a builder stays empty.
    std::array<SlotBuilder, kPaneSlotCount> builders;
    // What opens the chat settings and the model sheet (none: nothing happens).
    std::function<void(ChatPane&)> config;
    std::function<void(ChatPane&, bool running)> modelSheet;
    // The typing bubble's model widget (none: no trailing widget).
    std::function<QWidget*(ChatPane&)> typingTrailing;
    // Where a bubble's quote action puts its quote: the room's composer (none: nothing).
    std::function<void(const QString& roomId, const app::ChatQuote& quote)> quote;
    // Where a message its host did not take goes when the user takes it back to edit: the
    // thread's composer, its text and quotes (none: it stays where it is).
    std::function<void(const QString& threadId, const app::ChatMessage& message)> putBack;
    // What bubbles show attachments through (none: their names only).
    std::shared_ptr<cards::AttachmentSource> attachments;
    // Where bubbles find their links' previews (none: no previews, nothing fetched).
    std::shared_ptr<cards::LinkPreviewCache> linkPreviews;

    void set(PaneSlot slot, SlotBuilder builder) {
        builders[static_cast<size_t>(slot)] = std::move(builder);
    }
};

using PaneBuildersPtr = std::shared_ptr<const PaneBuilders>;

class ChatPane : public QWidget {
    Q_OBJECT
  public:
    using Slot = PaneSlot;
    using SlotBuilder = PaneBuilders::SlotBuilder;

    ChatPane(std::shared_ptr<ChatPaneBackend> backend, app::AppTime& time, PaneBuildersPtr builders,
             QWidget* parent = nullptr);
    // A pane with every slot empty.
    ChatPane(std::shared_ptr<ChatPaneBackend> backend, app::AppTime& time,
             QWidget* parent = nullptr);
    ~ChatPane() override;

    ChatPaneBackend& backend() const { return *backend_; }
    const PaneState& state() const { return state_; }
    PaneEnvPtr env() const { return env_; }

    // ---- what tests and later screens reach
    MessageList* list() const { return list_; }
    bool pillShown() const { return pillShown_; }
    QWidget* pill() const;
    QWidget* emptyView() const { return emptyView_; }
    QWidget* startView() const { return startView_; }
    LiveChip* liveChip() const { return liveChip_; }
    QString modeText() const;
    QWidget* slotHost(Slot slot) const;
    BottomSheet* sheet() const { return sheet_; }
    // The list index of message k (oldest first), -1 when there is none.
    int itemIndexOfMessage(int k) const;
    class MessageItem* messageItem(int k) const;
    QWidget* typingItem() const;
    QWidget* ruleLogButton() const { return ruleButton_; }

    // ---- find (the find bar drives these)
    // Lower-case terms painted in the messages that hold a hit; the current hit's
    // bubble gets the orange border.
    void setFind(const QStringList& terms, const QSet<int>& hitMessages,
                 std::optional<int> currentHit);
    // Scrolls message k's top to `fraction` of the view.
    void revealMessage(int k, double fraction = 0.3, int ms = 220);

    // ---- the pane's own actions
    void scrollToBottom();
    void openConfig();
    void openRuleLog();
    void snack(const QString& text, int ms = 3000);
    // While an input method composes, rebuilds wait until it ends.
    void setComposing(bool composing);
    // The find bar's toggle (a find bar registers through the findBar slot).
    void toggleFind();
    bool findOpen() const { return findOpen_; }
    void setFindOpen(bool open);

  signals:
    // The current thread changed (the find bar closes itself).
    void threadSwitched();
    // The pane took the backend's newest state: what is drawn beside the list from the
    // thread on screen (the banners) reads `state()` here, never on the backend's own
    // notice, which comes before the pane has taken a new current thread.
    void stateTaken();
    // Same thread, new content (the find bar refreshes its hits).
    void contentChanged();
    void findToggled(bool open);

  protected:
    void resizeEvent(QResizeEvent*) override;
    void showEvent(QShowEvent*) override;
    bool eventFilter(QObject* watched, QEvent* e) override;
    void paintEvent(QPaintEvent*) override;

  private:
    class Items;
    void onChanged();
    void onAppChanged();
    void onScrolled(double offset);
    void rebuild();
    void rebuildModeBar();
    void afterChange(bool threadChanged);
    void setPill(bool shown);
    void placePill();
    void applyFont();
    QCoro::Task<> init();
    QCoro::Task<> appRounds();
    void promptHostAfterRevoke();
    QWidget* buildModeBar();
    QWidget* buildStartView();
    QWidget* buildEmptyView();

    std::shared_ptr<ChatPaneBackend> backend_;
    app::AppTime& time_;
    PaneBuildersPtr builders_;
    PaneEnvPtr env_;
    PaneState state_;
    std::unique_ptr<Items> items_;

    std::optional<QString> lastSeenId_;
    bool lastSeenSet_ = false;
    double lastMax_ = 0;
    bool pillShown_ = false;
    bool composing_ = false;
    bool deferred_ = false;
    bool findOpen_ = false;
    bool appRunning_ = false;
    bool appAgain_ = false;

    QStringList findTerms_;
    QSet<int> findHits_;
    std::optional<int> currentHit_;

    QVBoxLayout* column_ = nullptr;
    QStackedLayout* views_ = nullptr;
    QWidget* modeBar_ = nullptr;
    ModeLabel* modeLabel_ = nullptr;
    LiveChip* liveChip_ = nullptr;
    QWidget* liveSlot_ = nullptr;
    QWidget* threadButtons_ = nullptr;
    QWidget* findButton_ = nullptr;
    QWidget* ruleButton_ = nullptr;
    QWidget* startView_ = nullptr;
    QWidget* threadView_ = nullptr;
    QStackedLayout* listStack_ = nullptr;
    MessageList* list_ = nullptr;
    QWidget* emptyView_ = nullptr;
    TextButton* pill_ = nullptr;
    QWidget* listArea_ = nullptr;
    BottomSheet* sheet_ = nullptr;
    QHash<int, QWidget*> slots_;
};

}  // namespace vq::chat
