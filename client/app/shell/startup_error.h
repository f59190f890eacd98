#pragma once
// What the user sees when the application cannot start because its core library is
// missing or broken: the library's name, the loader's words, and one button that ends
// the application.
#include <QString>

class QMessageBox;

namespace vq::app {

// The library's name as the loader was asked for it (CORVANE_CORE_LIB or
// "libmesh_core.so").
QString coreLibraryName();
// A modal box naming the library; `detail` is the loader's message.
QMessageBox* coreLibraryErrorBox(const QString& detail);

}  // namespace vq::app
