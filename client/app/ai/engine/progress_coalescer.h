#pragma once
// Live progress of an engine run reaches the room at most once per 80 ms: the first
// offer goes out at once, later ones within the window wait for one timer, which then
// delivers only the newest state.
#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include "chat/ai_records.h"
#include "util/app_time.h"

namespace vq::app {

class ProgressCoalescer {
  public:
    using Callback = std::function<void(const QString& reply, const QList<AiAction>& actions)>;
    // The state to deliver, asked for only when a delivery is due: a long stream builds
    // its reply once per delivery instead of once per line.
    using Producer = std::function<std::pair<QString, QList<AiAction>>()>;
    static constexpr qint64 kWindowMs = 80;

    ProgressCoalescer(AppTime& time, Callback cb);
    ~ProgressCoalescer();

    void push(QString reply, QList<AiAction> actions);
    void pushLazy(Producer producer);
    // Delivers what is pending now (the end of a run).
    void flush();

  private:
    void offer();
    void deliver();

    AppTime& time_;
    Callback cb_;
    std::optional<qint64> lastDelivery_;  // none: nothing delivered yet
    std::unique_ptr<AppTimer> timer_;
    std::optional<std::pair<QString, QList<AiAction>>> pending_;
    Producer producer_;
    QObject context_;
};

}  // namespace vq::app
