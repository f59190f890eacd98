#include "ui/chat/service_pane_backend.h"

#include <QDesktopServices>
#include <QFile>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "chat/chat_service.h"
#include "chat/guides/guides.h"
#include "chat/mentions.h"
#include "chat/room_api/room_api.h"
#include "util/json_fields.h"

namespace vq::chat {

using app::ChatService;

QCoro::Task<> IdlePaneAi::setRuleEnforceMode(RuleEnforceMode) {
    throw std::runtime_error("the enforcement mode cannot be changed on this device");
    co_return;
}

namespace {

// Lines of one file, newest first, appended to `out` until it holds n.
void collectNewestFirst(const QString& path, int n, QList<RuleAuditEvent>& out,
                        const std::function<void(const QString&)>& log) {
    QFile f(path);
    if (out.size() >= n || !f.open(QIODevice::ReadOnly)) return;
    const QList<QByteArray> lines = f.readAll().split('\n');
    int unreadable = 0;
    QString firstFailure;
    for (auto it = lines.crbegin(); it != lines.crend() && out.size() < n; ++it) {
        if (it->trimmed().isEmpty()) continue;
        try {
            const auto j = app::Json::parse(it->constData(), it->constData() + it->size());
            if (auto e = RuleAuditEvent::fromJson(j)) out.append(*e);
        } catch (const std::exception& e) {
            if (unreadable++ == 0) firstFailure = QString::fromUtf8(e.what());
        }
    }
    if (unreadable > 0 && log)
        log(QStringLiteral("rule audit: %1 unreadable line(s) in %2 skipped (%3)")
                .arg(unreadable)
                .arg(path, firstFailure));
}

}  // namespace

QList<RuleAuditEvent> readRuleAudit(const QString& path, int n,
                                    const std::function<void(const QString&)>& log) {
    QList<RuleAuditEvent> newestFirst;
    collectNewestFirst(path, n, newestFirst, log);
    collectNewestFirst(path + QStringLiteral(".1"), n, newestFirst, log);
    return QList<RuleAuditEvent>(newestFirst.crbegin(), newestFirst.crend());
}

ServicePaneBackend::ServicePaneBackend(ChatService& service, PaneAppCore& core,
                                       app::rooms::GuideActions& guides, PaneAiPort* ai,
                                       QObject* parent)
    : ChatPaneBackend(parent), service_(service), core_(core), guides_(guides) {
    if (!ai) {
        idleAi_ = std::make_unique<IdlePaneAi>();
        ai = idleAi_.get();
    }
    ai_ = ai;
    connect(&service_, &ChatService::changed, this, &ChatPaneBackend::changed);
    connect(&core_, &PaneAppCore::changed, this, &ChatPaneBackend::appChanged);
}

ServicePaneBackend::~ServicePaneBackend() = default;

PaneState ServicePaneBackend::state() const {
    PaneState s;
    const app::ThreadPtr current = service_.currentThread();
    if (current) {
        PaneThread t;
        t.id = current->id;
        t.title = current->title;
        t.isRoom = current->isRoom;
        t.guide = current->guide;
        t.guestRoom = service_.isGuestRoom(current->id);
        t.hostRefuses = t.guestRoom && (current->guestRemoved || current->guestPollFlag);
        t.threadBusy = service_.isThreadBusy(current->id);
        s.current = t;
        s.messages = current->messages;
        s.transfers = transfersFor(current->id);
        if (!t.isRoom && t.threadBusy) s.liveChatId = t.id;
    }
    s.busy = service_.busy();

    const app::ChatConfig& config = service_.config();
    ModeBarInputs& bar = s.modeBar;
    bar.remoteHost = config.remoteHost.has_value() || config.remoteHostVid.has_value();
    bar.borrowed = config.borrowedEngine;
    bar.hostLabel =
        current && current->isRoom ? service_.remoteHostRoomLabel() : service_.remoteHostLabel();
    bar.servingOthers = config.hostServing;
    bar.engine = engineDisplay(service_.engineSpec());
    s.ladder = app::modelChoicesOf(service_.engineSpec().kind);
    s.rulePassAll = ai_->ruleEnforceMode() == RuleEnforceMode::passAll;
    s.email = core_.email();
    s.mentions.setRoom(current.get(),
                       s.email.isEmpty() ? std::nullopt : std::optional<QString>(s.email),
                       core_.vid());
    return s;
}

QCoro::Task<> ServicePaneBackend::bindAndLoad() {
    auto bindAccountTask = service_.bindAccount(core_.accountId());
    co_await std::move(bindAccountTask);
    co_await service_.syncAccountHost();
    co_await service_.ensureLoaded();
}

QCoro::Task<> ServicePaneBackend::ensureServer() {
    auto ensureServerForOverlayTask = service_.ensureServerForOverlay(core_.meshAddress());
    co_await std::move(ensureServerForOverlayTask);
}

QCoro::Task<> ServicePaneBackend::syncAccountHost() {
    co_await service_.syncAccountHost();
}

QCoro::Task<> ServicePaneBackend::reconcileHostAvailability() {
    co_await service_.reconcileHostAvailability();
}

std::optional<QString> ServicePaneBackend::takeHostRevokedNotice() {
    std::optional<QString> notice = service_.hostRevokedNotice();
    // While the notice stands the device follows no account choice: it goes once shown.
    if (notice) service_.clearHostRevokedNotice();
    return notice;
}

void ServicePaneBackend::startMirror() {
    // Starting again would cut the open room's long poll short.
    if (service_.isClient() && service_.loaded() && !service_.mirrorRunning())
        service_.startMirror();
}

QCoro::Task<> ServicePaneBackend::newThread() {
    co_await service_.newThread();
}

QCoro::Task<> ServicePaneBackend::selectThread(QString id) {
    auto selectThreadTask = service_.selectThread(std::move(id));
    co_await std::move(selectThreadTask);
}

QCoro::Task<> ServicePaneBackend::regenerate() {
    co_await ai_->regenerate();
}

QCoro::Task<> ServicePaneBackend::reclassAsTask(QString threadId) {
    co_await ai_->reclassAsTask(threadId);
}

QCoro::Task<> ServicePaneBackend::stop(QString threadId) {
    co_await ai_->stop(threadId);
}

QCoro::Task<> ServicePaneBackend::toggleHighlight(QString threadId, int index, QString phrase) {
    auto toggleHighlightTask =
        service_.toggleHighlight(std::move(threadId), index, std::move(phrase));
    co_await std::move(toggleHighlightTask);
}

QCoro::Task<> ServicePaneBackend::askAiAbout(QString text) {
    auto askAiAboutTask = service_.askAiAbout(std::move(text));
    co_await std::move(askAiAboutTask);
}

void ServicePaneBackend::requestGuideAction(const QString& actionId) {
    guides_.requestGuideAction(actionId);
}

QCoro::Task<> ServicePaneBackend::sendAgain(QString threadId, QString cid) {
    auto sending = service_.sendAgain(std::move(threadId), std::move(cid));
    co_await std::move(sending);
}

std::optional<app::ChatMessage> ServicePaneBackend::takeBackUnsent(const QString& threadId,
                                                                   const QString& cid) {
    return service_.takeBackUnsent(threadId, cid);
}

QString ServicePaneBackend::shortDisplayName(const QString& email) const {
    return app::rooms::shortDisplayName(email);
}

QString ServicePaneBackend::displayBotBadge(const QString& badge, const QString& author) const {
    const auto optional = [](const QString& s) {
        return s.isEmpty() ? std::nullopt : std::optional<QString>(s);
    };
    return app::rooms::displayBotBadge(optional(badge), optional(author)).value_or(QString());
}

QCoro::Task<QList<RuleAuditEvent>> ServicePaneBackend::ruleAuditRecent() {
    constexpr int kRecent = 300;
    if (service_.isClient()) {
        // The host keeps the log of the rooms it runs.
        const app::room_api::HostRequest audit = app::room_api::Audit{kRecent}.toRequest();
        auto remoteCallTask = service_.remoteCall(audit.methodText(), audit.target(), std::nullopt,
                                                  std::nullopt, 15'000);
        const app::Json answer = co_await std::move(remoteCallTask);
        QList<RuleAuditEvent> events;
        for (const app::Json& e : app::room_api::AuditReply::fromJson(answer).events)
            if (auto event = RuleAuditEvent::fromJson(e)) events.append(*event);
        co_return events;
    }
    co_return readRuleAudit(service_.storeFolder() + QStringLiteral("/rule_audit.jsonl"), kRecent,
                            [this](const QString& line) { log(line); });
}

RuleEnforceMode ServicePaneBackend::ruleEnforceMode() const {
    return ai_->ruleEnforceMode();
}

QCoro::Task<> ServicePaneBackend::setRuleEnforceMode(RuleEnforceMode mode) {
    co_await ai_->setRuleEnforceMode(mode);
}

bool ServicePaneBackend::hasRemoteHost() const {
    const app::ChatConfig& config = service_.config();
    return config.remoteHost.has_value() || config.remoteHostVid.has_value();
}

bool ServicePaneBackend::openUrl(const QUrl& url) {
    return QDesktopServices::openUrl(url);
}

PaneTransfer paneTransfer(const app::AttachmentTransfer& t) {
    using State = cards::TransferView::State;
    PaneTransfer p;
    p.id = t.id;
    cards::TransferView& v = p.view;
    v.fileName = t.fileName;
    v.upload = t.upload;
    switch (t.state) {
        case app::AttachmentTransfer::State::running:
            v.state = State::running;
            break;
        case app::AttachmentTransfer::State::waitingApproval:
            v.state = State::waitingApproval;
            break;
        case app::AttachmentTransfer::State::failed:
            v.state = State::failed;
            break;
    }
    v.total = std::max<qint64>(0, t.totalBytes);
    v.done = std::max<qint64>(0, t.doneBytes);
    v.count = std::max(1, t.count);
    v.index = std::clamp(t.index, 1, v.count);
    v.error = t.error.value_or(QString());
    v.rate = t.rate > 0 ? t.rate : 0;
    if (v.state == State::running && v.total > 0 && v.rate > 0) {
        const qint64 left = std::max<qint64>(0, v.total - v.done);
        v.remainingSecs = static_cast<qint64>(std::ceil(static_cast<double>(left) / v.rate));
    }
    return p;
}

QList<PaneTransfer> ServicePaneBackend::transfersFor(const QString& threadId) const {
    QList<PaneTransfer> out;
    for (const auto& t : service_.transfersFor(threadId)) out.append(paneTransfer(*t));
    return out;
}

void ServicePaneBackend::cancelTransfer(const QString& id) {
    service_.cancelTransfer(id);
}

QCoro::Task<> ServicePaneBackend::retryTransfer(QString id) {
    auto retryTransferTask = service_.retryTransfer(std::move(id));
    co_await std::move(retryTransferTask);
}

}  // namespace vq::chat
