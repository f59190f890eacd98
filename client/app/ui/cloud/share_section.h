#pragma once
// The "My Cloud" page: what this device offers and receives over the private network,
// on one scrolling page. Summary tiles; the folders this device shares (each with its
// statistics, access and actions) and the form that shares another; the backups phones
// sent; the other devices' shares as network drives. From 900 pixels up the page has two
// columns.
//
// The page follows its backend's changes. Left-over shares of rooms that were never
// named (a "새_방-…" folder among the room folders) are removed once per page.
//
//   auto* page = new ShareSection(backend);   // a section of the home shell

#include <QMap>
#include <QSet>
#include <QWidget>

#include <memory>

#include <qcoro/qcorotask.h>

#include "ui/cloud/cloud_backend.h"

class QScrollArea;
class QVBoxLayout;

namespace vq {
class VqBtn;
class VqLabel;
class VqSummaryTile;
}  // namespace vq

namespace vq::app::cloud {

class HostFolderCard;
class MountList;
class ReceivedBackupsView;
class ResponsiveColumns;
class ShareAddForm;

class ShareSection : public QWidget {
    Q_OBJECT
  public:
    explicit ShareSection(std::shared_ptr<ShareBackend> backend, QWidget* parent = nullptr);
    ~ShareSection() override;

    bool busy() const { return busy_; }
    bool addFormOpen() const { return addFormOpen_; }
    QList<HostFolderCard*> cards() const { return cards_; }
    HostFolderCard* cardFor(const QString& path) const;
    VqSummaryTile* foldersTile() const { return foldersTile_; }
    VqSummaryTile* devicesTile() const { return devicesTile_; }
    VqSummaryTile* receivedTile() const { return receivedTile_; }
    VqSummaryTile* addressTile() const { return addressTile_; }
    QWidget* emptyPanel() const { return empty_; }
    ShareAddForm* addForm() const { return form_; }
    ReceivedBackupsView* receivedBackups() const { return received_; }
    MountList* mountList() const { return mounts_; }
    ResponsiveColumns* columns() const { return columns_; }
    VqBtn* copyButton() const { return copy_; }

    void openAddForm();
    void collapseAddForm();
    // Stops sharing (nothing for an account folder).
    QCoro::Task<> removeShare(ShareFolder share);

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    void rebuild();
    void sweepGhostShares(const QList<ShareFolder>& shares);
    QCoro::Task<> runSweep(QList<ShareFolder> candidates);
    void updateTiles(const ShareSnapshot& snap, int visibleCount);
    void setBusy(bool busy);
    void copyAddress();

    std::shared_ptr<ShareBackend> backend_;
    bool addFormOpen_ = false;
    bool busy_ = false;
    int receivedCount_ = 0;
    QSet<QString> sweptPaths_;
    bool swept_ = false;
    QString address_;

    QScrollArea* scroll_;
    ResponsiveColumns* columns_;
    VqSummaryTile* foldersTile_;
    VqSummaryTile* devicesTile_;
    VqSummaryTile* receivedTile_;
    VqSummaryTile* addressTile_;
    VqBtn* copy_;
    VqLabel* foldersHeading_;
    QVBoxLayout* cardColumn_;
    QWidget* empty_ = nullptr;
    QList<HostFolderCard*> cards_;
    QWidget* formBox_;
    ShareAddForm* form_;
    ReceivedBackupsView* received_;
    MountList* mounts_;
};

}  // namespace vq::app::cloud
