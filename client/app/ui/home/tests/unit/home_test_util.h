#pragma once
// Small builders for the home shell's tests: threads by id, parent and times.

#include <QString>

#include <cstdlib>
#include <ctime>

#include "ui/home/home_backend.h"

namespace vq::home::test {

inline HomeThread room(const QString& id, const QString& parent = {}, qint64 updatedAt = 100,
                       qint64 lastHumanAt = 0) {
    HomeThread t;
    t.id = id;
    t.title = id;
    t.isRoom = true;
    t.parentId = parent;
    t.updatedAt = updatedAt;
    t.lastHumanAt = lastHumanAt;
    return t;
}

inline HomeThread chat(const QString& id, qint64 updatedAt = 100) {
    HomeThread t = room(id, {}, updatedAt);
    t.isRoom = false;
    return t;
}

// Local time fixed for the test's life (times shown are local).
class FixedTimeZone {
  public:
    explicit FixedTimeZone(const char* tz) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~FixedTimeZone() {
        if (old_.isEmpty())
            unsetenv("TZ");
        else
            setenv("TZ", old_.toUtf8().constData(), 1);
        tzset();
    }

  private:
    QString old_;
};

}  // namespace vq::home::test
