#pragma once
// The backup screen: the desktop face of the per-user backup agent. It shows the
// agent's status (read every 2 s; the last one stays when a read fails) and edits its
// configuration: auto-backup on or off, folders and whole drives to back up (judged by
// the folder rules), the target device and folder, "Check now", and the index search.
// It never copies a file itself.
//
//   auto* backup = new BackupDesktopSection(backend);   // a section of the home shell

#include <QPointer>
#include <QWidget>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "ui/cloud/cloud_backend.h"
#include "ui/vq_dialog.h"

class QStackedWidget;
class QVBoxLayout;

namespace vq {
class VqBtn;
class VqLabel;
class VqSummaryTile;
}  // namespace vq

namespace vq::app {
class AppTimer;
}

namespace vq::app::cloud {

class BackupQuery;
class ResponsiveColumns;
class TargetDialog;
class ToggleSwitch;

class BackupDesktopSection : public QWidget {
    Q_OBJECT
  public:
    explicit BackupDesktopSection(std::shared_ptr<BackupBackend> backend,
                                  QWidget* parent = nullptr);
    ~BackupDesktopSection() override;

    const std::optional<sc::BackupStatus>& status() const { return status_; }
    std::optional<QString> error() const { return error_; }
    bool busy() const { return busy_; }
    // The configuration shown: the status's, else an empty one.
    sc::BackupConfig cfg() const;

    // What the screen shows now (tests read it).
    QString centreText() const;
    QString phaseLineText() const;
    VqBtn* checkNowButton() const { return checkNow_; }
    VqBtn* addFolderButton() const { return addFolder_; }
    VqBtn* entireDriveButton() const { return entireDrive_; }
    VqBtn* targetButton() const { return targetButton_; }
    ToggleSwitch* autoSwitch() const { return switch_; }
    VqSummaryTile* nowTile() const { return nowTile_; }
    VqSummaryTile* autoTile() const { return autoTile_; }
    QList<QWidget*> rootCards() const { return rootCards_; }
    BackupQuery* query() const { return query_; }
    // The dialog this screen has open, if any.
    VqDialog* openDialog() const { return dialog_; }
    ResponsiveColumns* columns() const { return columns_; }
    int refreshes() const { return refreshes_; }

    // The screen's actions (public so tests drive them as clicks would).
    QCoro::Task<> refresh();
    QCoro::Task<> apply(sc::BackupConfig config);
    QCoro::Task<> checkNow();
    QCoro::Task<> addFolder();
    QCoro::Task<> addDrive();
    QCoro::Task<> addRoot(QString path);
    QCoro::Task<> removeFolder(sc::BackupRoot root);
    QCoro::Task<> pickTarget();
    void openPermissionSettings(const sc::BackupRoot& root);

  signals:
    // A status read ended (with or without success).
    void refreshed();
    void applied();

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    // Shows a dialog of this screen and waits for its result.
    QCoro::Task<int> ask(VqDialog* dialog);
    void render();
    void renderBody();
    QWidget* rootCard(const sc::BackupRoot& root, const std::optional<sc::BackupRootState>& state);
    QWidget* targetCard();
    void setBusy(bool busy);
    QString signature() const;

    std::shared_ptr<BackupBackend> backend_;
    std::optional<sc::BackupStatus> status_;
    std::optional<QString> error_;
    bool busy_ = false;
    bool refreshing_ = false;
    int refreshes_ = 0;
    QString shown_;
    std::unique_ptr<AppTimer> timer_;
    QPointer<VqDialog> dialog_;

    QStackedWidget* stack_;
    VqLabel* centre_;
    VqLabel* phaseLine_;
    VqBtn* checkNow_;
    VqBtn* addFolder_;
    QWidget* errorPanel_;
    VqLabel* errorText_;
    VqSummaryTile* autoTile_;
    VqSummaryTile* filesTile_;
    VqSummaryTile* targetTile_;
    VqSummaryTile* nowTile_;
    ToggleSwitch* switch_;
    ResponsiveColumns* columns_;
    QVBoxLayout* rootsColumn_;
    QVBoxLayout* targetColumn_;
    VqBtn* entireDrive_;
    VqBtn* targetButton_ = nullptr;
    QList<QWidget*> rootCards_;
    QWidget* targetCard_ = nullptr;
    BackupQuery* query_;
};

}  // namespace vq::app::cloud
