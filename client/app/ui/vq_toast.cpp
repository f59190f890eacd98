#include "ui/vq_toast.h"

#include "ui/snack_host.h"
#include "ui/vq_theme.h"

namespace vq {

namespace {

VqToastObserver& observer() {
    static VqToastObserver o;
    return o;
}

}  // namespace

void setVqToastObserver(VqToastObserver o) {
    observer() = std::move(o);
}

bool vqToast(const QWidget* widget, const QString& text, bool error) {
    if (observer()) observer()(text, error);
    SnackHost::Options options;
    options.durationMs = 4000;
    options.floating = true;
    options.background = error ? VqColors::danger() : VqColors::success();
    return SnackHost::show(widget, text, options);
}

}  // namespace vq
