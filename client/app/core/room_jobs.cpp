#include "core/room_jobs.h"

#include <signal.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>

#include "util/json_fields.h"
#include "util/process_group.h"
#include "util/signal_wait.h"

namespace vq::app::jobs {

namespace jf = vq::app::json;
using namespace std::chrono;

QString readDispatchModel(const std::optional<QString>& root) {
    if (!root || root->trimmed().isEmpty()) return {};
    QFile f(*root + QStringLiteral("/jobs/dispatch_model.txt"));
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(f.read(4096)).trimmed();
}

bool isPlainModelName(const QString& model) {
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9._:/@-]+$"));
    return plain.match(model).hasMatch();
}

QString anthropicModelPrefixSh(const QString& model) {
    const QString m = model.trimmed();
    if (m.isEmpty() || !isPlainModelName(m)) return {};
    return QStringLiteral("ANTHROPIC_MODEL=") + m + u' ';
}

QString verdictOf(const QString& output) {
    const auto lines = output.trimmed().split(u'\n');
    for (auto it = lines.crbegin(); it != lines.crend(); ++it)
        if (!it->trimmed().isEmpty()) return it->trimmed();
    return {};
}

Json result(const QString& job, const Outcome& o) {
    const QString body = QString::fromUtf8(o.output);
    Json r;
    r["job"] = jf::toStd(job);
    r["status"] = o.exitedNormally && o.exitCode == 0 && !o.timedOut ? "ok" : "fail";
    r["verdict"] = jf::toStd(verdictOf(body));
    r["body"] = jf::toStd(body);
    return r;
}

ChannelOrder ChannelOrder::fromPending(const Json& pending) {
    ChannelOrder o;
    o.job = jf::text(pending, "job");
    o.command = jf::text(pending, "command");
    o.from = jf::text(pending, "from");
    o.vid = jf::integer(pending, "vid", 0);
    o.thread = jf::text(pending, "thread");
    o.text = jf::text(pending, "text");
    return o;
}

Json takenResult(const QString& job, const OrderTaken& taken) {
    Json r;
    r["job"] = jf::toStd(job);
    r["status"] = taken.ok ? "ok" : "fail";
    r["verdict"] = jf::toStd(verdictOf(taken.text));
    r["body"] = jf::toStd(taken.text);
    return r;
}

QCoro::Task<Outcome> runShell(QString command, Limits limits) {
    Outcome out;
    QString program = QStringLiteral("sh");
    QStringList args = {QStringLiteral("-lc"), command};
    const QString sudoUser = qEnvironmentVariable("SUDO_USER");
    if (!sudoUser.isEmpty()) {
        args = QStringList{QStringLiteral("-u"), sudoUser, QStringLiteral("sh")} + args;
        program = QStringLiteral("sudo");
    }

    QProcess proc;
    proc.setStandardInputFile(QProcess::nullDevice());
    proc.setStandardErrorFile(QProcess::nullDevice());
    // A group of its own, so that the limit ends the whole tree the command started.
    proc.setChildProcessModifier([] { ::setsid(); });
    AnyOf wake;
    QObject::connect(&proc, &QProcess::started, &wake, &AnyOf::fired);
    QObject::connect(&proc, &QProcess::readyReadStandardOutput, &wake, &AnyOf::fired);
    QObject::connect(&proc, &QProcess::finished, &wake, &AnyOf::fired);
    QObject::connect(&proc, &QProcess::errorOccurred, &wake, &AnyOf::fired);

    auto take = [&] {
        const QByteArray chunk = proc.readAllStandardOutput();
        const qsizetype room = limits.maxOutput - out.output.size();
        if (room > 0) out.output += chunk.left(room);
    };
    auto left = [](const QDeadlineTimer& d) {
        return milliseconds(qMax<qint64>(1, d.remainingTime()));
    };

    proc.start(program, args);
    while (proc.state() == QProcess::Starting) co_await waitAny(&wake, milliseconds(1000));
    if (proc.error() == QProcess::FailedToStart) {
        out.error = program + QStringLiteral(": ") + proc.errorString();
        co_return out;
    }
    out.started = true;
    const pid_t group = pid_t(proc.processId());

    QDeadlineTimer deadline(limits.time);
    while (proc.state() != QProcess::NotRunning) {
        take();
        if (deadline.hasExpired()) {
            out.timedOut = true;
            ::kill(-group, SIGTERM);
            QDeadlineTimer grace(limits.grace);
            while (proc.state() != QProcess::NotRunning && !grace.hasExpired()) {
                take();
                co_await waitAny(&wake, left(grace));
            }
            // A leader reaped during the grace may have left its number to a stranger.
            signalOwnGroup(group, proc.state() == QProcess::NotRunning, SIGKILL);
            while (proc.state() != QProcess::NotRunning) {
                take();
                co_await waitAny(&wake, milliseconds(1000));
            }
            break;
        }
        co_await waitAny(&wake, left(deadline));
    }
    take();
    out.exitedNormally = !out.timedOut && proc.exitStatus() == QProcess::NormalExit;
    out.exitCode = proc.exitCode();
    co_return out;
}

}  // namespace vq::app::jobs
