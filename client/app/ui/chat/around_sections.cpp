#include "ui/chat/around_sections.h"

#include <QPointer>

#include "chat/chat_service.h"
#include "core/url_opener.h"
#include "ui/chat/banners/pane_banners.h"
#include "ui/chat/banners/service_banners.h"
#include "ui/chat/cards/link_fetch.h"
#include "ui/chat/cards/service_attachment_source.h"
#include "ui/chat/chat_pane.h"
#include "ui/chat/chat_pane_backend.h"
#include "ui/chat/config/config_dialog.h"
#include "ui/chat/config/service_config_backend.h"
#include "ui/chat/room_panel/room_panel.h"
#include "ui/home/home_sections.h"
#include "ui/vq_clock.h"

namespace vq::chat {

namespace {

// The banners' actions for one pane.
class PaneBannerActions final : public QObject, public banners::BannerActions {
  public:
    PaneBannerActions(ChatPane& pane, app::ChatService& service, const AroundPorts& ports,
                      QObject* parent)
        : QObject(parent), pane_(&pane), service_(service), ports_(ports) {}

    void retryGuestRoomNow(const QString& threadId) override {
        service_.detach(service_.retryGuestRoomNow(threadId));
    }
    void resolveApproval(const QString& threadId, const QString& id, bool allow) override {
        if (ports_.resolveApproval && !threadId.isEmpty())
            ports_.resolveApproval(threadId, id, allow);
    }
    void clearSetupHint() override { service_.clearSetupHint(); }
    void openAiSettings() override {
        if (pane_) pane_->openConfig();
    }
    void respondAiProposal(bool send) override {
        const app::ThreadPtr t = service_.currentThread();
        if (t && ports_.respondProposal) ports_.respondProposal(t->id, send);
    }
    bool openUrl(const QUrl& url) override { return app::DesktopUrlOpener().open(url); }
    void snack(const QString& text, int ms) override {
        if (pane_) pane_->snack(text, ms);
    }

  private:
    QPointer<ChatPane> pane_;
    app::ChatService& service_;
    AroundPorts ports_;
};

QList<app::ApprovalRequest> pendingOf(app::ChatService& service, const QString& threadId) {
    const auto t = service.findThread(threadId);
    return t ? t->approvals : QList<app::ApprovalRequest>();
}

}  // namespace

void addAroundChat(PaneBuilders& builders, app::ChatService& service, AroundPorts ports) {
    builders.linkPreviews = std::make_shared<cards::LinkPreviewCache>();
    // Bubbles show pictures inline and open or fetch files through the service's cache.
    builders.attachments = std::make_shared<cards::ServiceAttachmentSource>(service);
    const struct {
        PaneSlot slot;
        int parts;
    } places[] = {
        {PaneSlot::hostBanner, banners::PaneBanners::host},
        {PaneSlot::approvals, banners::PaneBanners::approvals},
        {PaneSlot::setupBanner, banners::PaneBanners::setup},
        {PaneSlot::lowMemoryBanner, banners::PaneBanners::lowMemory},
        {PaneSlot::proposal, banners::PaneBanners::proposal},
    };
    for (const auto& s : places) {
        const int parts = s.parts;
        builders.set(s.slot, [&service, parts, ports](ChatPane& pane) {
            auto* actions = new PaneBannerActions(pane, service, ports, &pane);
            auto* widget = new banners::PaneBanners(*actions, VqClock::system(), parts);
            const auto refresh = [&service, &pane, widget, ports] {
                const QString id = pane.state().current ? pane.state().current->id : QString();
                const auto devices = service.appCore() ? service.appCore()->devices()
                                                       : QList<app::coordinator::RemoteDevice>();
                auto snap = banners::bannerSnapshot(service, devices, pendingOf(service, id), id);
                if (!id.isEmpty() && ports.proposalFor) snap.proposal = ports.proposalFor(id);
                widget->setSnapshot(snap);
            };
            // After the pane took the state (a switch of threads included), so that the
            // banners are the thread's on screen at once; the host banner reads the
            // account's devices too.
            QObject::connect(&pane, &ChatPane::stateTaken, widget, refresh);
            QObject::connect(&pane.backend(), &ChatPaneBackend::appChanged, widget, refresh);
            refresh();
            return widget;
        });
    }
    // One for the builders' life: a dialog's calls may still run after it closed.
    auto configBackend = std::make_shared<std::unique_ptr<config::ServiceConfigBackend>>();
    builders.config = [&service, ports, configBackend](ChatPane& pane) {
        if (!service.appCore()) return;
        config::ServiceConfigBackend::Hooks hooks;
        hooks.hostLoadLine = ports.hostLoadLine;
        QPointer<ChatPane> guard(&pane);
        hooks.snack = [guard](const QString& text, int ms) {
            if (guard) guard->snack(text, ms);
        };
        auto& backend = *configBackend;
        if (!backend)
            backend = std::make_unique<config::ServiceConfigBackend>(service, *service.appCore());
        backend->setHooks(hooks);
        auto* dialog = new config::ChatConfigDialog(*backend, pane.window());
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->open();
    };
}

QWidget* roomSection(panel::PanelBackend& backend, home::SectionHost& host, QWidget* pane) {
    auto* section = new panel::XiltalkSection(backend, host.time(), host.wide());
    section->setPane(pane);
    QObject::connect(&host, &home::SectionHost::wideChanged, section,
                     &panel::XiltalkSection::setWide);
    return section;
}

}  // namespace vq::chat
