#pragma once
// Room jobs: a device of the room asks this one, through the core library's room
// channel, to run a shell command; the result goes back the same way. The command runs
// in a login shell (as the real user when the app runs under sudo), in a process group
// of its own, with a time limit and a cap on the output kept.
#include <QByteArray>
#include <QString>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>

#include <qcoro/qcorotask.h>

namespace vq::app::jobs {

using Json = nlohmann::ordered_json;

// The model named in "<root>/jobs/dispatch_model.txt", trimmed; empty when there is no
// root, no file, or it cannot be read.
QString readDispatchModel(const std::optional<QString>& root);
// A model name that can stand in a shell command without quoting.
bool isPlainModelName(const QString& model);
// "ANTHROPIC_MODEL=<model> " for a plain model name; empty for an empty or any other
// model (the caller logs that it ran the command without it).
QString anthropicModelPrefixSh(const QString& model);

struct Limits {
    std::chrono::milliseconds time{std::chrono::hours(1)};
    qsizetype maxOutput = 4 * 1024 * 1024;
    // How long a group that got SIGTERM at the limit has before SIGKILL.
    std::chrono::milliseconds grace{2000};
};

struct Outcome {
    bool started = false;
    QString error;  // why it did not start
    int exitCode = -1;
    bool exitedNormally = false;
    bool timedOut = false;
    QByteArray output;  // standard output, at most Limits::maxOutput bytes
};

// A job another device sent on the room channel, as the core library hands it out.
struct ChannelOrder {
    QString job;
    QString command;  // this device's command for it
    QString from;     // the sender's device name, as the account's device list gives it
    qint64 vid = 0;   // the sender's device, by its overlay address; 0: not known
    QString thread;   // the room it names
    QString text;     // what it asks, without its front matter
    static ChannelOrder fromPending(const Json& pending);
};

// How this host took an order: an own device's runs as the command; another account's
// ran as that account's turn in its room, or was refused.
struct OrderTaken {
    enum class Way { command, memberTurn, refused } way = Way::refused;
    bool ok = false;
    QString text;  // the turn's answer, or what the sender reads about the refusal
    QString why;   // refused: for the log
};

// {"job", "status", "verdict", "body"} of an order that ran as a turn or was refused.
Json takenResult(const QString& job, const OrderTaken& taken);

// `sh -lc command`, or `sudo -u $SUDO_USER sh -lc command` when SUDO_USER is set.
QCoro::Task<Outcome> runShell(QString command, Limits limits = {});

// The last non-blank line of the trimmed output, trimmed; empty when there is none.
QString verdictOf(const QString& output);
// {"job", "status", "verdict", "body"}: "ok" only for a normal exit with status 0.
Json result(const QString& job, const Outcome& outcome);

}  // namespace vq::app::jobs
