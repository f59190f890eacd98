#pragma once
// Waiting for a dialog inside a coroutine:
//
//   QPointer<Screen> self(this);
//   dialog->open();
//   const int result = co_await dialogResult(dialog);   // Rejected when it was destroyed
//   if (!self || result != QDialog::Accepted) co_return;
//
// The wait ends however the dialog ends: closed by a button or Escape, deleted as it
// closes (WA_DeleteOnClose), or destroyed with its parent while still open. Awaiting the
// dialog's own finished() would hang in the last two cases: the wake-up of a coroutine
// waiting on a signal is queued through the sender, and a sender deleted before the
// event loop delivers it takes the wake-up with it.
//
// A dialog that deletes itself on close is gone when the wait ends: take what it holds
// from its signals (QFileDialog::filesSelected) before. Otherwise it may still be there
// (the caller deletes it): check a QPointer before reading it. The screen may be gone
// too: check it before touching anything.

#include <QDialog>
#include <QObject>

#include <qcoro/qcorotask.h>

namespace vq {

// Carries a dialog's result to the waiting coroutine from the event loop, never from inside
// the dialog's own signal.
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

}  // namespace vq
