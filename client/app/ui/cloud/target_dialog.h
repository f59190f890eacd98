#pragma once
// "Where to back up": asks every candidate device at once which folders it shares
// (WebDAV on its ULA, then its dial address), offers the devices that share at least
// one, then one of that device's folders. Closes Accepted with the choice, else with
// nothing.
//
//   auto* dialog = new TargetDialog(window, backend, targetCandidates(devices, myVid));
//   connect(dialog, &QDialog::finished, ...);   dialog->choice() when Accepted

#include <QAbstractButton>
#include <QList>
#include <QStringList>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "ui/cloud/cloud_backend.h"
#include "ui/vq_dialog.h"

class QVBoxLayout;

namespace vq {
class VqBtn;
}

namespace vq::app::cloud {

struct TargetChoice {
    QString host, share, label;
};

class TargetDialog : public VqDialog {
    Q_OBJECT
  public:
    struct Entry {
        RemoteDevice device;
        QString host;
        QStringList shares;
    };

    TargetDialog(QWidget* parent, std::shared_ptr<BackupBackend> backend,
                 QList<RemoteDevice> candidates);
    ~TargetDialog() override;

    std::optional<TargetChoice> choice() const { return choice_; }
    // None while a scan runs.
    const std::optional<QList<Entry>>& results() const { return results_; }
    std::optional<int> selected() const { return selected_; }
    // The device name, or "device " + vid.
    static QString nameOf(const RemoteDevice& device);

    QCoro::Task<> scan();
    void selectDevice(int index);
    void back();
    void chooseShare(const QString& share);
    // The buttons and rows shown now (tests press them).
    QList<QAbstractButton*> rows() const { return rows_; }
    VqBtn* backButton() const { return back_; }
    VqBtn* closeButton() const { return close_; }
    VqBtn* searchAgainButton() const { return again_; }

  signals:
    void scanned();

  private:
    void rebuild();

    std::shared_ptr<BackupBackend> backend_;
    QList<RemoteDevice> candidates_;
    std::optional<QList<Entry>> results_;
    std::optional<int> selected_;
    std::optional<TargetChoice> choice_;
    quint64 scans_ = 0;
    QWidget* body_;
    QVBoxLayout* column_;
    QList<QAbstractButton*> rows_;
    VqBtn* back_ = nullptr;
    VqBtn* close_ = nullptr;
    VqBtn* again_ = nullptr;
};

}  // namespace vq::app::cloud
