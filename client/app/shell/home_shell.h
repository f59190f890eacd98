#pragma once
// The main page after sign-in. Its rooms, devices and settings views come with their
// screens; until then it shows the brand and which section is selected.
//
//   shellSection().set(1);            // the rooms section (a joined invitation)

#include <QObject>
#include <QWidget>

namespace vq {
class VqLabel;
}

namespace vq::app {

// The home page's section selector: 0 devices, 1 rooms, 2 settings.
class ShellSection : public QObject {
    Q_OBJECT
  public:
    int value() const { return value_; }
    void set(int section);
  signals:
    void changed(int section);

  private:
    int value_ = 0;
};
ShellSection& shellSection();

class HomeShell : public QWidget {
    Q_OBJECT
  public:
    explicit HomeShell(QWidget* parent = nullptr);

  private:
    void showSection(int section);
    VqLabel* section_;
};

}  // namespace vq::app
