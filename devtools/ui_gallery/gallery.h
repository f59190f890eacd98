#pragma once
// The pages of the kit gallery. Each builder shows how screens are meant to use the
// kit; later screens add their own pages here.

#include <QImage>
#include <QString>

class QWidget;

namespace vq {
enum class VqDialogTone;
}

namespace gallery {

// Every kit widget on one page, in the active palette.
QWidget* buildKitPage();

// Dialogs of one tone: dismissible and not, with 0, 1 and 3 actions, each over its own
// small window; returns the composed sheet.
QImage renderDialogSheet(vq::VqDialogTone tone);

}  // namespace gallery
