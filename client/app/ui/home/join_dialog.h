#pragma once
// Joining another user's room with an eight-digit invitation code. The flow outlives its
// dialog: "Hide" closes the dialog and the join goes on; its success is still announced.
//
//   auto* flow = new JoinFlow(sidebar, backend, AppTime::system(), [] { select(kProjects); });
//   flow->open();   // the dialog; the flow deletes itself once the join ended and the
//                   // dialog is closed
//
// While the join runs, each stage of the service's progress (code, host, connect, thread,
// bot) has a row with its state, detail, retry count and time; the dialog repaints every
// 200 ms, and after 5 s tells that a first join may take about 10 s.

#include <QList>
#include <QMap>
#include <QPointer>
#include <QSet>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "ui/home/home_backend.h"
#include "ui/vq_dialog.h"

class QLineEdit;
class QPushButton;

namespace vq::app {
class AppTime;
class AppTimer;
}  // namespace vq::app

namespace vq {
class VqLabel;
}

namespace vq::home {

class JoinFlow;

// The rows' labels, as they read now (tests and the painter).
QString joinStageLabel(JoinStage stage, bool current, const std::optional<QString>& retry);
QString secondsText(qint64 ms);

class JoinDialog : public VqDialog {
    Q_OBJECT
  public:
    JoinDialog(QWidget* parent, JoinFlow* flow);
    QLineEdit* codeEdit() const { return code_; }
    QPushButton* hideButton() const { return hide_; }
    QPushButton* cancelButton() const { return cancel_; }
    QPushButton* joinButton() const { return join_; }
    QString errorText() const;
    bool showsSlowHint() const;
    // Rebuilds the texts and rows from the flow's state.
    void sync();

  private:
    class Stages;
    JoinFlow* flow_;
    VqLabel* prompt_;
    QLineEdit* code_;
    Stages* stages_;
    VqLabel* hint_;
    VqLabel* error_;
    QPushButton* hide_;
    QPushButton* cancel_;
    QPushButton* join_;
};

class JoinFlow : public QObject {
    Q_OBJECT
  public:
    JoinFlow(QWidget* host, std::shared_ptr<HomeBackend> backend, app::AppTime& time,
             std::function<void()> showProjects);
    ~JoinFlow() override;

    void open();
    // Starts a join with the code in the field; nothing for an empty code.
    QCoro::Task<> run();

    JoinDialog* dialog() const { return dialog_; }
    bool running() const { return running_; }
    const std::optional<QString>& error() const { return error_; }

    struct StageView {
        JoinStage stage;
        enum State { pending, current, finished, failed } state;
        QString label;
        QString detail;
        qint64 ms = -1;  // the finished stage's or the running stage's time; -1 none
    };
    QList<StageView> stages() const;
    bool slowHint() const;

  signals:
    // The join ended (succeeded or failed).
    void finished(bool ok);

  private:
    void onStep(const JoinStep& step);
    std::function<void(JoinStep)> stepSink();
    void closed();
    void maybeDelete();

    QPointer<QWidget> host_;
    std::shared_ptr<HomeBackend> backend_;
    app::AppTime& time_;
    std::function<void()> showProjects_;
    QPointer<JoinDialog> dialog_;
    bool dialogClosed_ = false;
    bool running_ = false;
    qint64 startedMs_ = 0;
    std::optional<JoinStage> current_;
    qint64 currentStartMs_ = 0;
    std::optional<QString> retry_;
    std::optional<JoinStage> failed_;
    QSet<JoinStage> finished_;
    QMap<JoinStage, QString> details_;
    QMap<JoinStage, qint64> durations_;
    std::optional<QString> error_;
    std::unique_ptr<app::AppTimer> repaint_;
};

}  // namespace vq::home
