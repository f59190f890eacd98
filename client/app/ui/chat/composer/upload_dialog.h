#pragma once
// The upload approval dialog: while other accounts' devices wait for the host's user to
// allow large uploads, one dialog lists them ("첨부 업로드 승인 (n건)") with a refuse and
// an allow button per request and for all. It cannot be dismissed (a request waits until
// it is decided); it closes itself when the list empties, and opens again when a
// request still waits after it was closed in any other way. A pane made while requests
// wait shows them at once.

#include <QObject>
#include <QPointer>

#include "ui/chat/composer/composer_port.h"

namespace vq {
class VqDialog;
}

namespace vq::chat {

class UploadApprovals : public QObject {
    Q_OBJECT
  public:
    // Watches `gate` for `host` (the pane the dialog covers).
    UploadApprovals(QWidget* host, UploadGatePort* gate);
    ~UploadApprovals() override;

    VqDialog* dialog() const { return dialog_; }
    bool isOpen() const { return dialog_ != nullptr; }

  private:
    void onGate();
    void openDialog();
    void fill();

    QPointer<QWidget> host_;
    QPointer<UploadGatePort> gate_;
    QPointer<VqDialog> dialog_;
    QWidget* list_ = nullptr;
    bool closing_ = false;
};

}  // namespace vq::chat
