#pragma once
// Finding and driving the shell's dialogs and toasts in widget tests.

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QPushButton>
#include <QWidget>

#include "ui/shot.h"
#include "ui/snack_host.h"

namespace vq::home::test {

// The open dialog with that object name, or nullptr.
template <typename T = QDialog>
T* openDialog(const QString& name) {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == name && w->isVisible())
            if (auto* d = qobject_cast<T*>(w)) return d;
    return nullptr;
}

template <typename T = QDialog>
T* waitDialog(const QString& name) {
    T* found = nullptr;
    vq::waitFor([&] { return (found = openDialog<T>(name)) != nullptr; });
    return found;
}

inline QAbstractButton* buttonWithText(QWidget* root, const QString& text) {
    for (auto* b : root->findChildren<QAbstractButton*>())
        if (b->text() == text && b->isVisibleTo(root)) return b;
    return nullptr;
}

// Waits until a toast with that text shows in `window`.
inline bool waitSnack(QWidget* window, const QString& text) {
    SnackHost* host = SnackHost::of(window);
    return host && vq::waitFor([&] { return host->currentText() == text; });
}

}  // namespace vq::home::test
