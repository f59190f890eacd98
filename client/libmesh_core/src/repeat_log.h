#pragma once
// Lines that another account can make repeat (its refusals) are said once a window per
// key; the line after the window counts the ones that were not said. Keys that stopped
// repeating are forgotten, so the table stays small.
#include <QMap>
#include <QString>

#include <optional>

namespace vq::core {

class RepeatLog {
  public:
    explicit RepeatLog(qint64 windowMs) : windowMs_(windowMs) {}

    // Empty while `key` was said within the window (counted); else the line's ending:
    // "" or " (N more like it)".
    std::optional<QString> say(const QString& key, qint64 nowMs);

  private:
    struct Noted {
        qint64 at = 0;  // when last said (ms)
        int more = 0;   // not said since
    };
    qint64 windowMs_;
    QMap<QString, Noted> noted_;
};

}  // namespace vq::core
