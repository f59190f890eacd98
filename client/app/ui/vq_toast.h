#pragma once
// The screens' snackbar: a floating toast of 4 seconds on the window's SnackHost, in the
// danger colour for errors. Nothing shows when the window has no host.
//
//   vqToast(this, tr(kLinkCopied));
//   vqToast(this, failure, /*error=*/true);

#include <QString>

class QWidget;

namespace vq {

bool vqToast(const QWidget* widget, const QString& text, bool error = false);

}  // namespace vq
