#pragma once
// The pieces of the My Cloud page that show and change what this device shares: a
// shared folder's card with its access row, the access dialog, the form that starts
// sharing a folder and the NAS credentials dialog it may need.

#include <QPointer>
#include <QWidget>

#include <memory>
#include <optional>
#include <set>

#include <qcoro/qcorotask.h>

#include "ui/cloud/cloud_backend.h"
#include "ui/cloud/cloud_format.h"
#include "ui/vq_dialog.h"

class QCheckBox;
class QLineEdit;

namespace vq {
class VqBtn;
class VqLabel;
class VqWrapLayout;
}  // namespace vq

namespace vq::app::cloud {

class AccountChip;
class StatusDot;

// Which accounts besides the user's own devices may open a share; "+" edits them.
class AccessRow : public QWidget {
    Q_OBJECT
  public:
    AccessRow(std::shared_ptr<ShareBackend> backend, const ShareFolder& share,
              QWidget* parent = nullptr);
    void setShare(const ShareFolder& share);
    // Reads the allowed set again and lays the chips out.
    void rebuild();

    QList<AccountChip*> chips() const { return chips_; }
    QWidget* addButton() const { return add_; }
    // Removes an account from the share's allowed set (the chip's ×).
    QCoro::Task<> removeAccount(qint64 id);
    // Opens the access dialog.
    void openDialog();

  signals:
    void accessChanged();

  private:
    std::shared_ptr<ShareBackend> backend_;
    ShareFolder share_;
    VqWrapLayout* flow_;
    QList<AccountChip*> chips_;
    QWidget* add_ = nullptr;
};

// The people this device is shared with, one check box each, for one share.
class FolderAccessDialog : public VqDialog {
    Q_OBJECT
  public:
    FolderAccessDialog(QWidget* parent, std::shared_ptr<ShareBackend> backend,
                       const QString& shareName);
    std::set<qint64> working() const { return working_; }
    QList<QCheckBox*> checks() const { return checks_; }
    // Saves the working set and closes with Accepted.
    void apply();

  private:
    std::shared_ptr<ShareBackend> backend_;
    QString shareName_;
    std::set<qint64> working_;
    QList<QCheckBox*> checks_;
};

// One shared folder: name, statistics, path, state, access, Open and Stop (or the lock
// of an account folder), the newest change.
class HostFolderCard : public QWidget {
    Q_OBJECT
  public:
    HostFolderCard(std::shared_ptr<ShareBackend> backend, const ShareFolder& share,
                   QWidget* parent = nullptr);
    // Statistics are walked again only for another path or another file count.
    void setShare(const ShareFolder& share);
    const ShareFolder& share() const { return share_; }
    std::optional<DirStats> stats() const { return stats_; }
    AccessRow* accessRow() const { return access_; }
    VqBtn* stopButton() const { return stop_; }
    VqBtn* openButton() const { return open_; }
    VqLabel* lockNote() const { return lock_; }

  signals:
    void stopRequested(const ShareFolder& share);
    void accessChanged();

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    void walk();
    void showStats();

    std::shared_ptr<ShareBackend> backend_;
    ShareFolder share_;
    std::optional<DirStats> stats_;
    int walks_ = 0;
    VqLabel* title_;
    VqLabel* statsLine_;
    VqLabel* path_;
    StatusDot* dot_;
    VqLabel* state_;
    AccessRow* access_;
    VqBtn* open_;
    VqBtn* stop_ = nullptr;
    VqLabel* lock_ = nullptr;
    VqLabel* footer_;
};

// The NAS account a network folder needs; closes Accepted with account and password.
class NasCredentialsDialog : public VqDialog {
    Q_OBJECT
  public:
    NasCredentialsDialog(QWidget* parent, const QString& path);
    QString account() const;
    QString password() const;
    QLineEdit* accountField() const { return account_; }
    QLineEdit* passwordField() const { return password_; }

  private:
    QLineEdit* account_;
    QLineEdit* password_;
};

// Starts sharing a folder of this device.
class ShareAddForm : public QWidget {
    Q_OBJECT
  public:
    explicit ShareAddForm(std::shared_ptr<ShareBackend> backend, QWidget* parent = nullptr);
    void setPageBusy(bool busy);
    QLineEdit* pathField() const { return field_; }
    VqBtn* shareButton() const { return share_; }
    VqBtn* selectButton() const { return select_; }
    // The dialog of a credentials retry while one is open (tests answer it).
    NasCredentialsDialog* credentialsDialog() const { return nas_; }

    QCoro::Task<> add();
    QCoro::Task<> select();

  signals:
    void busyChanged(bool busy);

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QCoro::Task<> retryWithCredentials(QString path);
    void succeeded();

    std::shared_ptr<ShareBackend> backend_;
    QLineEdit* field_;
    VqBtn* select_;
    VqBtn* share_;
    QPointer<NasCredentialsDialog> nas_;
};

}  // namespace vq::app::cloud
