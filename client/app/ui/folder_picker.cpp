#include "ui/folder_picker.h"

#include <QFileDialog>
#include <QPointer>

#include "ui/dialog_wait.h"

namespace vq {

QCoro::Task<std::optional<QString>> askForFolder(QWidget* parent, FolderPick pick) {
    auto* dialog = new QFileDialog(parent);
    dialog->setObjectName(pick.objectName);
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly);
    if (!pick.start.isEmpty()) dialog->setDirectory(pick.start);
    dialog->setLabelText(QFileDialog::Accept, pick.confirmText);
    // Deleted once read, not on close: the choice is read after the wait.
    QPointer<QFileDialog> guard(dialog);
    dialog->open();
    const int result = co_await dialogResult(dialog);
    if (!guard) co_return std::nullopt;
    const QStringList chosen = guard->selectedFiles();
    guard->deleteLater();
    if (result != QDialog::Accepted || chosen.isEmpty()) co_return std::nullopt;
    co_return chosen.first();
}

}  // namespace vq
