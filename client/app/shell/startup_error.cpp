#include "shell/startup_error.h"

#include <QFileInfo>
#include <QMessageBox>

#include "ui/home/shell_texts.h"

namespace vq::app {

QString coreLibraryName() {
    const QString override = qEnvironmentVariable("CORVANE_CORE_LIB");
    return override.isEmpty() ? QStringLiteral("libmesh_core.so") : QFileInfo(override).fileName();
}

QMessageBox* coreLibraryErrorBox(const QString& detail) {
    auto* box = new QMessageBox(QMessageBox::Critical, QStringLiteral("corvane"),
                                vq::tr(shell_texts::coreLibraryMissing(coreLibraryName())),
                                QMessageBox::Close);
    box->setInformativeText(detail);
    box->setAttribute(Qt::WA_DeleteOnClose);
    return box;
}

}  // namespace vq::app
