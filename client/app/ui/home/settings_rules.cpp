#include "ui/home/settings_rules.h"

#include <QTextBoundaryFinder>

#include <exception>

#include "ui/home/devices_texts.h"
#include "ui/home/home_texts.h"

namespace vq::home {

namespace dt = devices_texts;
using home_texts::trArg;

QString accountInitial(const QString& email) {
    if (email.isEmpty()) return QStringLiteral("?");
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, email);
    const qsizetype end = graphemes.toNextBoundary();
    return email.left(end > 0 ? end : 1).toUpper();
}

QString buildInfoText() {
    return kPlatformWord + QStringLiteral(" · corvane ") + kAppVersion + QStringLiteral(" · ") +
           vq::tr(dt::kBuildWord) + u' ' + kBuildId;
}

QString versionLine() {
    return QStringLiteral("corvane ") + kAppVersion + QStringLiteral(" · ") + kPlatformWord;
}

QString settingsFooter() {
    return vq::tr(dt::kMakerNotice) + vq::tr(dt::kBuildWord) + u' ' + kBuildId;
}

QString localeLabel(const QString& key) {
    static const struct {
        const char* key;
        const char* label;
    } labels[] = {{"ko", "한국어"},
                  {"en", "English"},
                  {"zh", "中文(简体)"},
                  {"zh_Hant", "中文(繁體)"},
                  {"ja", "日本語"}};
    for (const auto& l : labels)
        if (key == QLatin1String(l.key)) return QString::fromUtf8(l.label);
    return key;
}

QString guidesToast(int created) {
    if (created == 0) return vq::tr(dt::kGuidesAllExist);
    return trArg(dt::kGuidesCreated, QString::number(created));
}

QCoro::Task<> changeProjectsRoot(std::shared_ptr<DevicesBackend> backend, RootChange steps) {
    try {
        const std::optional<QString> current = backend->snapshot().projectsRoot;
        const QString old = current ? *current : backend->defaultProjectsRoot();
        QString picked;
        try {
            picked = co_await steps.pick(old);
        } catch (const std::exception& e) {
            // A picker that fails chose nothing.
            backend->log(QStringLiteral("settings: choosing the projects folder failed: ") +
                         QString::fromUtf8(e.what()));
        }
        const QString chosen = picked.trimmed();
        if (chosen.isEmpty() || chosen == old) co_return;

        QStringList movable;
        if (!old.isEmpty()) movable = co_await backend->roomsMovableToNewRoot(old);
        co_await backend->saveProjectsRoot(chosen);
        if (!steps.shown()) co_return;
        steps.rebuild();

        if (movable.isEmpty()) {
            steps.toast(vq::tr(dt::kRootChanged), false);
            backend->attachPendingRoomFolders();
            co_return;
        }
        const bool move = co_await steps.askMove(int(movable.size()));
        if (move) {
            const auto [moved, failed] = co_await backend->moveRoomsToNewRoot(old, chosen);
            if (!steps.shown()) co_return;
            if (failed == 0)
                steps.toast(trArg(dt::kMoved, QString::number(moved)), false);
            else
                steps.toast(
                    trArg(dt::kMovedPartly, QString::number(moved), QString::number(failed)), true);
        } else if (steps.shown()) {
            steps.toast(vq::tr(dt::kRootChangedKept), false);
        }
        backend->attachPendingRoomFolders();
    } catch (const std::exception& e) {
        if (steps.shown()) steps.toast(QString::fromUtf8(e.what()), true);
    }
}

}  // namespace vq::home
