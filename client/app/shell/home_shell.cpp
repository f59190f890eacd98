#include "shell/home_shell.h"

#include <QVBoxLayout>

#include "shell/shell_texts.h"
#include "ui/brand_mark.h"
#include "ui/vq_label.h"
#include "ui/vq_theme.h"

namespace vq::app {

void ShellSection::set(int section) {
    if (section == value_) return;
    value_ = section;
    emit changed(section);
}

ShellSection& shellSection() {
    static auto* section = new ShellSection;
    return *section;
}

HomeShell::HomeShell(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("HomeShell"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(28, 28, 28, 28);
    column->addWidget(new VqBrandRow);
    column->addSpacing(24);
    section_ = new VqLabel(QString(), &VqColors::textPrimary, vqFont(kVqTitleFamily, 18, 700));
    column->addWidget(section_);
    column->addStretch();
    showSection(shellSection().value());
    connect(&shellSection(), &ShellSection::changed, this, &HomeShell::showSection);
}

void HomeShell::showSection(int section) {
    section_->setText(vq::tr(shell_texts::kSections[std::clamp(section, 0, 2)]));
}

}  // namespace vq::app
