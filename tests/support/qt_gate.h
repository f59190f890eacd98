#pragma once
// A test's way to release a coroutine that waits: `co_await gate.next()` gives the text
// of the next open(). (A QObject's name change could serve, but Qt passes that signal's
// private tag argument as a null reference, which UndefinedBehaviorSanitizer reports once
// a coroutine awaits it.)
#include <QObject>
#include <QString>

#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotask.h>

namespace vq::test {

class Gate : public QObject {
    Q_OBJECT
  public:
    // Waits for the next open() and gives its text.
    QCoro::Task<QString> next() { co_return co_await qCoro(this, &Gate::opened); }
    // Releases every coroutine waiting in next() with `text`.
    void open(const QString& text = {}) { emit opened(text); }

  signals:
    void opened(const QString& text);
};

}  // namespace vq::test
