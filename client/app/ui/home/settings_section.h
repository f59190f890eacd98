#pragma once
// The settings section: the display (theme, chat font size, language), projects and
// chats (the projects folder, the guide chats), the app's build and version, and the
// signed-in account with the log-out.
//
//   auto* view = new SettingsSection(backend, ThemePrefs::instance(),
//                                    ChatFontPrefs::instance(), root.locales());
//
// Everything it changes is kept by the preferences and services it is handed; it keeps
// only whether the font controls are open.

#include <QAbstractButton>
#include <QPointer>
#include <QWidget>

#include <memory>

#include <qcoro/qcorotask.h>

#include "ui/home/devices_backend.h"
#include "ui/theme_prefs.h"

class QComboBox;
class QScrollArea;

namespace vq {
class ChatFontPrefs;
class LocaleController;
}  // namespace vq

namespace vq::home {

// A miniature of the app window drawn only in one palette's colours, 62 high.
class ThemeMiniShell : public QWidget {
    Q_OBJECT
  public:
    explicit ThemeMiniShell(const VqPalette& palette, QWidget* parent = nullptr);
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    const VqPalette& palette_;
};

// One theme choice: its miniature, a radio mark, its label and description.
class ThemeChoiceCard : public QAbstractButton {
    Q_OBJECT
  public:
    ThemeChoiceCard(VqThemeChoice choice, bool selected, QWidget* parent = nullptr);
    VqThemeChoice choice() const { return choice_; }
    bool isSelected() const { return selected_; }

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    VqThemeChoice choice_;
    bool selected_;
};

class SettingsSection : public QWidget {
    Q_OBJECT
  public:
    SettingsSection(std::shared_ptr<DevicesBackend> backend, ThemePrefs& theme, ChatFontPrefs& font,
                    LocaleController& locales, QWidget* parent = nullptr);

    // The language it sets.
    LocaleController& locales() const { return locales_; }
    bool fontControlsOpen() const { return fontOpen_; }
    void setFontControlsOpen(bool open);
    bool twoColumnLayout() const { return wide_; }
    // The actions, public so tests run them as taps do.
    QCoro::Task<> changeRoot();
    QCoro::Task<> recreateGuides();
    QCoro::Task<> logOut();
    void copyBuildInfo();
    void chooseLanguage(const QString& key);
    void rebuildNow();

    // The language list's popup is open (a rebuild waits until it closes).
    bool languageListOpen() const;

  protected:
    void resizeEvent(QResizeEvent*) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void scheduleRebuild();
    void runQueuedRebuild();
    QWidget* buildContent();
    QWidget* buildDisplayCard();
    QWidget* buildFontControls();
    QWidget* buildProjectsCard(const DevicesSnapshot& s);
    QWidget* buildInfoCard();
    QWidget* buildAccountCard(const DevicesSnapshot& s);
    void toast(const QString& text, bool error);

    std::shared_ptr<DevicesBackend> backend_;
    ThemePrefs& theme_;
    ChatFontPrefs& font_;
    LocaleController& locales_;
    bool fontOpen_ = false;
    bool wide_ = false;
    bool rebuildQueued_ = false;
    QScrollArea* scroll_;
    QPointer<QComboBox> languages_;
};

}  // namespace vq::home
