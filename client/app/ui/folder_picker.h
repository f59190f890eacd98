#pragma once
// The platform's folder dialog, waited for in a coroutine without a loop of its own:
//
//   QPointer<Screen> self(this);
//   const std::optional<QString> folder =
//       co_await askForFolder(this, {vq::tr(kUseThisFolder)});   // none when cancelled
//   if (!self || !folder) co_return;
//
// The dialog is opened over `parent` and goes with it: when `parent` is destroyed while
// the dialog is open, the wait ends with none. The screen that asked may be gone by then:
// check it before touching anything.

#include <QString>
#include <QWidget>

#include <optional>

#include <qcoro/qcorotask.h>

namespace vq {

struct FolderPick {
    QString confirmText;  // the accept button's label
    QString start = {};   // the folder shown first; the dialog's own choice when empty
    QString objectName = QStringLiteral("FolderPicker");
};

[[nodiscard]] QCoro::Task<std::optional<QString>> askForFolder(QWidget* parent, FolderPick pick);

}  // namespace vq
