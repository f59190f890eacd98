#pragma once
// The chat pane's banners between its header, its list and its composer: the host
// banner, one rule-approval banner per pending approval, the setup banner, the
// low-memory banner and the AI proposal card. Drawn anew from a plain snapshot at every
// rebuild (put off while one of its buttons is held down); actions go through
// BannerActions, which the app implements over the chat service (a fake in tests).
//
//   auto* banners = new PaneBanners(actions, VqClock::system());
//   banners->setSnapshot(snapshot);

#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QWidget>

#include <optional>

#include "chat/ai_records.h"
#include "ui/chat/banners/banner_rules.h"

namespace vq {
class VqClock;
}

namespace vq::chat::banners {

struct ProposalView {
    QStringList targets;
    QString text;
    bool order = false;
};

struct BannerSnapshot {
    QString threadId;
    HostBannerInputs host;
    QList<app::ApprovalRequest> approvals;  // the current thread's
    std::optional<QString> setupNotice;
    std::optional<QString> lowMemory;
    std::optional<ProposalView> proposal;
};

class BannerActions {
  public:
    virtual ~BannerActions() = default;
    virtual void retryGuestRoomNow(const QString& threadId) = 0;
    // The answer to an approval shown on the banner of thread `threadId`; it must not
    // reach an approval of another thread.
    virtual void resolveApproval(const QString& threadId, const QString& requestId, bool allow) = 0;
    virtual void clearSetupHint() = 0;
    virtual void openAiSettings() = 0;
    virtual void respondAiProposal(bool send) = 0;
    // False when nothing took the address.
    virtual bool openUrl(const QUrl& url) = 0;
    virtual void snack(const QString& text, int ms) = 0;
};

class PaneBanners : public QWidget {
    Q_OBJECT
  public:
    // Which banners this widget shows (the pane places them in different slots).
    enum Part { host = 1, approvals = 2, setup = 4, lowMemory = 8, proposal = 16, all = 31 };

    PaneBanners(BannerActions& actions, const VqClock& clock, int parts = all,
                QWidget* parent = nullptr);
    void setSnapshot(const BannerSnapshot& snapshot);

  private:
    QWidget* hostBar(const HostBanner& b);
    QWidget* approvalBar(const app::ApprovalRequest& r);
    QWidget* setupBar(const QString& notice);
    QWidget* lowMemoryBar(const QString& notice);
    QWidget* proposalCard(const ProposalView& p);

    BannerActions& actions_;
    const VqClock& clock_;
    int parts_;
    BannerSnapshot snap_;
    bool rebuildWaiting_ = false;  // for a held button to come up
};

}  // namespace vq::chat::banners
