#pragma once
// A line driver for screen tests. With CORVANE_UI_DRIVER=1 the app reads commands on its
// standard input and answers each with one line on standard output; without the variable
// nothing is read.
//
//   texts             every visible widget's object name and text       -> one JSON array
//   rect NAME         the screen rectangle of the visible widget NAME   -> x y w h | error: ...
//   theme NAME        light, dark or midnight                           -> ok | error: ...
//   textrect WORDS    the screen rectangle of WORDS in the first visible message text
//                     that holds them (first line of them)                -> x y w h | error: ...
//
//   UiDriver::startIfAsked({});
//
// The accessibility tree serves everything else a screen test reads or clicks (a room or
// a chat is picked in the sidebar's list, as a user does).

#include <QObject>
#include <QString>

class QFile;
class QSocketNotifier;
class QWidget;

namespace vq::chat {

class UiDriver : public QObject {
  public:
    // What the app lends the driver for commands that need more than its windows; none
    // so far.
    struct Hooks {};

    explicit UiDriver(Hooks hooks, QObject* parent = nullptr);
    ~UiDriver() override;

    // Reads standard input when CORVANE_UI_DRIVER is "1" (once per process); else nothing.
    static void startIfAsked(Hooks hooks);

    // The answer to one command line, without its line end.
    QString handle(const QString& line);

    // What `texts` lists: [{"name": object name, "text": text or accessible name}, ...]
    // for the visible widgets of every shown window, in window then child order; a text
    // box's text is what it holds.
    static QByteArray textsJson();
    // The first visible widget of that object name, in any shown window.
    static QWidget* findVisible(const QString& name);

  private:
    void readLines();

    [[maybe_unused]] Hooks hooks_;
    QFile* in_ = nullptr;
    QSocketNotifier* notifier_ = nullptr;
};

}  // namespace vq::chat
