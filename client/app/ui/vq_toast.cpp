#include "ui/vq_toast.h"

#include "ui/snack_host.h"
#include "ui/vq_theme.h"

namespace vq {

bool vqToast(const QWidget* widget, const QString& text, bool error) {
    SnackHost::Options options;
    options.durationMs = 4000;
    options.floating = true;
    if (error) options.background = VqColors::danger();
    return SnackHost::show(widget, text, options);
}

}  // namespace vq
