#pragma once
// Waiting for a dialog inside a coroutine of a screen:
//
//   QPointer<Screen> self(this);
//   dialog->open();
//   const int result = co_await dialogResult(dialog);   // Rejected when it was destroyed
//   if (!self || result != QDialog::Accepted) co_return;
//
// The screen may be gone when the wait ends: check it before touching anything.

#include <QDialog>
#include <QObject>
#include <QPointer>

#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotask.h>

namespace vq::home {

// Carries a dialog's result to the waiting coroutine from the event loop, never from inside
// the dialog's own signal, so the dialog may delete itself as it closes.
class DialogRelay : public QObject {
    Q_OBJECT
  public:
    explicit DialogRelay(QDialog* dialog);
  signals:
    void done(int result);

  private:
    bool sent_ = false;
};

QCoro::Task<int> dialogResult(QDialog* dialog);

}  // namespace vq::home
