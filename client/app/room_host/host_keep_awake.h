#pragma once
// Keeping a hosting computer from idle sleep while it serves rooms on mains power; on
// battery the system's own sleep policy wins.
//
//   update(serving): want := serving and on mains (no power question when not serving);
//   a change of want takes or releases the hold, once; a hold that could not be taken
//   leaves the applied state as it was, so the next update tries again.
//
// The hold is `systemd-inhibit --what=idle … cat` reading a pipe of ours: closing the
// pipe ends it, and so does this process's death, so no hold outlives the app. Without
// systemd-inhibit the hold is a logged no-op.
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

#include "chat/chat_seams.h"

class QProcess;

namespace vq::app {

// CORVANE_POWER_SUPPLY_DIR, else /sys/class/power_supply.
QString powerSupplyDir();
// Battery only when a Battery discharges and no Mains or USB supply is online; a folder
// with nothing readable counts as mains.
bool onMainsPower(const QString& supplyDir);

// The system's idle-sleep hold.
class IdleSleepHold {
  public:
    using Lost = std::function<void()>;
    virtual ~IdleSleepHold() = default;
    // False when the hold could not be taken.
    virtual bool take() = 0;
    virtual void release() = 0;
    // Called when a hold that was taken ended without release().
    void onLost(Lost lost) { lost_ = std::move(lost); }

  protected:
    Lost lost_;
};

using KeepAwakeLog = std::function<void(const QString&)>;

// systemd-inhibit holding "idle" in block mode for as long as a pipe of ours is open.
class InhibitHold final : public QObject, public IdleSleepHold {
    Q_OBJECT
  public:
    InhibitHold(QString program, KeepAwakeLog log);
    ~InhibitHold() override;
    bool take() override;
    void release() override;

  private:
    QString program_;
    KeepAwakeLog log_;
    QProcess* holder_ = nullptr;  // owned (parented to this)
    QString lastEnd_;             // the last "hold ended" line said
};

// No way to hold off idle sleep here: says so once.
class NoIdleSleepHold final : public IdleSleepHold {
  public:
    explicit NoIdleSleepHold(KeepAwakeLog log) : log_(std::move(log)) {}
    bool take() override;
    // take() held nothing: there is nothing to let go.
    void release() override {}

  private:
    KeepAwakeLog log_;
    bool said_ = false;
};

class SystemKeepAwake final : public HostKeepAwake {
  public:
    // `log` hears a failed update, once until a different failure or a success.
    SystemKeepAwake(std::unique_ptr<IdleSleepHold> hold, std::function<bool()> onMains,
                    KeepAwakeLog log = {});
    void update(bool serving) override;
    bool applied() const { return applied_; }

  private:
    void failed(const QString& why);

    std::unique_ptr<IdleSleepHold> hold_;
    std::function<bool()> onMains_;
    KeepAwakeLog log_;
    QString lastFailure_;
    bool applied_ = false;
};

// The hold of this system: systemd-inhibit found on PATH, else the no-op; the mains test
// reads powerSupplyDir().
std::unique_ptr<SystemKeepAwake> systemKeepAwake(KeepAwakeLog log);

}  // namespace vq::app
