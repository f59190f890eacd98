#include "shell/link_prompts.h"

#include <QDialog>
#include <QPointer>
#include <QWidget>

#include "links/link_texts.h"
#include "ui/dialog_wait.h"
#include "ui/snack_host.h"
#include "ui/vq_dialog.h"

namespace vq::app {
namespace {

constexpr int kToastMs = 4000;
const QColor kWarningToast = QColor::fromRgba(0xFFF57C00);
const QColor kFailureToast = QColor::fromRgba(0xFFEF5350);

QCoro::Task<InviteConsent> askOn(std::function<QWidget*()> windowOf) {
    QPointer<QWidget> window = windowOf ? windowOf() : nullptr;
    if (!window) co_return InviteConsent::noWindow;
    // Deleted once answered; the wait also ends when it goes with the window.
    QPointer<VqDialog> dialog = new VqDialog(window, VqDialogTone::normal, 400);
    dialog->setTitle(vq::tr(link_texts::kAcceptInviteTitle));
    dialog->setText(vq::tr(link_texts::kAcceptInviteBody));
    dialog->addAction(vq::tr(link_texts::kCancel), QDialog::Rejected);
    dialog->addAction(vq::tr(link_texts::kAccept), QDialog::Accepted);
    dialog->open();
    const int answer = co_await dialogResult(dialog);
    if (dialog) dialog->deleteLater();
    if (!window) co_return InviteConsent::windowGone;
    co_return answer == QDialog::Accepted ? InviteConsent::accepted : InviteConsent::declined;
}

}  // namespace

void addLinkPrompts(DeepLinkHandler::Hooks& hooks, std::function<QWidget*()> window) {
    hooks.askConsent = [window] { return askOn(window); };
    hooks.notify = [window](const QString& text, LinkNoticeTone tone) {
        QWidget* w = window ? window() : nullptr;
        if (!w) return;
        SnackHost::Options options;
        options.durationMs = kToastMs;
        if (tone == LinkNoticeTone::warning) options.background = kWarningToast;
        if (tone == LinkNoticeTone::failure) options.background = kFailureToast;
        SnackHost::show(w, text, options);
    };
}

}  // namespace vq::app
