#pragma once
// "Browse backups": searches the backup agent's index of uploaded files by name. The
// index lives with the agent on this computer, so the list works while the target is
// off. Typing waits 250 ms for the next key; only the last text goes to the agent, and
// an answer to an older text is dropped when a newer one was asked.

#include <QWidget>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "ui/cloud/cloud_backend.h"

class QLineEdit;
class QVBoxLayout;

namespace vq::app {
class AppTimer;
}

namespace vq::app::cloud {

class BackupQuery : public QWidget {
    Q_OBJECT
  public:
    explicit BackupQuery(std::shared_ptr<BackupBackend> backend, QWidget* parent = nullptr);
    ~BackupQuery() override;

    // The status's count of indexed files (picks the empty text).
    void setIndexed(qint64 indexed);
    QLineEdit* field() const { return field_; }
    bool loading() const { return loading_; }
    const std::optional<QList<sc::BackupIndexRow>>& rows() const { return rows_; }
    QList<QWidget*> rowWidgets() const { return rowWidgets_; }
    QString emptyText() const;

    QCoro::Task<> search(QString text);

  signals:
    // An answer was shown (tests wait for it).
    void answered();

  private:
    void onChanged(const QString& text);
    void rebuild();

    std::shared_ptr<BackupBackend> backend_;
    qint64 indexed_ = 0;
    QLineEdit* field_;
    std::optional<QList<sc::BackupIndexRow>> rows_;
    bool loading_ = false;
    quint64 sequence_ = 0;
    std::unique_ptr<AppTimer> debounce_;
    QVBoxLayout* list_;
    QList<QWidget*> rowWidgets_;
};

}  // namespace vq::app::cloud
