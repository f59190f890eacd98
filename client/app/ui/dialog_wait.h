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
// The wait is an awaiter held in the waiting coroutine's own frame, and it owns the relay
// that carries the result: a coroutine destroyed while the dialog is still open takes
// the relay with it, and the dialog's end then resumes nothing.
//
// A dialog that deletes itself on close is gone when the wait ends: take what it holds
// from its signals (QFileDialog::filesSelected) before. Otherwise it may still be there
// (the caller deletes it): check a QPointer before reading it. The screen may be gone
// too: check it before touching anything.

#include <QDialog>
#include <QObject>

#include <coroutine>
#include <memory>
#include <optional>

namespace vq {

// Carries a dialog's result to the waiting coroutine from the event loop, never from
// inside the dialog's own signal.
class DialogRelay : public QObject {
    Q_OBJECT
  public:
    explicit DialogRelay(QDialog* dialog);
    ~DialogRelay() override;
    // Relays not destroyed yet, in this process (tests count them).
    static int alive();

    std::optional<int> result;
    std::coroutine_handle<> waiter;

  private:
    bool sent_ = false;
};

class DialogWait {
  public:
    explicit DialogWait(QDialog* dialog);
    DialogWait(DialogWait&&) noexcept = default;
    DialogWait& operator=(DialogWait&&) = delete;
    ~DialogWait() = default;

    bool await_ready() const noexcept { return relay_->result.has_value(); }
    void await_suspend(std::coroutine_handle<> h) noexcept { relay_->waiter = h; }
    int await_resume() const noexcept { return relay_->result.value_or(QDialog::Rejected); }

  private:
    // The relay may be inside its own call that resumed the waiter: it goes from the loop.
    struct Later {
        void operator()(DialogRelay* r) const { r->deleteLater(); }
    };
    std::unique_ptr<DialogRelay, Later> relay_;
};

// co_await it once, in the coroutine that waits.
[[nodiscard]] DialogWait dialogResult(QDialog* dialog);

}  // namespace vq
