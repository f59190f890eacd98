#pragma once
// The screens' snackbar: a floating toast of 4 seconds on the window's SnackHost, in the
// danger colour for errors and the success colour otherwise. Nothing shows when the
// window has no host.
//
//   vqToast(this, tr(kLinkCopied));
//   vqToast(this, failure, /*error=*/true);

#include <QString>

#include <functional>

class QWidget;

namespace vq {

bool vqToast(const QWidget* widget, const QString& text, bool error = false);

// Sees every toast asked for, shown or not (tests read what a screen said without
// waiting for the toasts before it to leave). Empty: none.
using VqToastObserver = std::function<void(const QString& text, bool error)>;
void setVqToastObserver(VqToastObserver observer);

}  // namespace vq
