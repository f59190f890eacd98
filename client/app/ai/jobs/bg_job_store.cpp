#include "ai/jobs/bg_job_store.h"

#include <signal.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include <nlohmann/json.hpp>

#include "util/u8.h"
#include "vq/common/files.h"

namespace vq::app {

namespace {

// The launcher. The app rewrites it whenever its text differs, so it stays byte for
// byte stable for one limit. run.sh gets its variables through printf %q; job.json is
// escaped by hand, since the thread id comes from the AI's command line.
constexpr const char* kLauncher = R"SH(#!/bin/bash
# xiljob.sh: starts a long command as a background job the app follows.
# The app writes this file at every start and overwrites any change: do not edit it.
umask 077
job_limit=@LIMIT@s
label=job
thread=
command=
script=
cwd=
while [ $# -gt 0 ]; do
  case "$1" in
    --label) label=$2; shift 2 ;;
    --thread) thread=$2; shift 2 ;;
    --command) command=$2; shift 2 ;;
    --script) script=$2; shift 2 ;;
    --cwd) cwd=$2; shift 2 ;;
    *) shift ;;
  esac
done
if [ -z "$command" ] && [ -z "$script" ]; then
  echo 'xiljob: --command 또는 --script 중 하나가 필요합니다.' >&2
  exit 2
fi
json_str() {
  local LC_ALL=C s=$1 out='' c i
  for ((i = 0; i < ${#s}; i++)); do
    c=${s:i:1}
    case $c in
      '"') out+='\"' ;;
      '\') out+='\\' ;;
      [[:cntrl:]]) printf -v c '\\u%04x' "'$c"; out+=$c ;;
      *) out+=$c ;;
    esac
  done
  printf '"%s"' "$out"
}
jobs_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/bg_jobs"
mkdir -p "$jobs_dir" || exit 1
id="$(date +%Y%m%d-%H%M%S)-$$"
job_dir="$jobs_dir/$id"
mkdir "$job_dir" || exit 1
[ -n "$cwd" ] || cwd=$PWD
printf '%s' "$label" > "$job_dir/label.txt"
{
  printf '#!/bin/bash\n'
  printf 'job_dir=%q\n' "$job_dir"
  printf 'job_cwd=%q\n' "$cwd"
  printf 'job_command=%q\n' "$command"
  printf 'job_script=%q\n' "$script"
  printf 'job_limit=%q\n' "$job_limit"
  cat <<'RUN'
if cd "$job_cwd"; then
  if [ -n "$job_command" ]; then
    timeout --verbose --kill-after=10s "$job_limit" bash -c "$job_command"
  else
    timeout --verbose --kill-after=10s "$job_limit" bash "$job_script"
  fi
  status=$?
else
  status=1
fi
printf '{"exit":%d,"endedAt":%d}' "$status" "$(date +%s)" > "$job_dir/done.json.tmp" &&
  mv -f "$job_dir/done.json.tmp" "$job_dir/done.json"
exit "$status"
RUN
} > "$job_dir/run.sh"
# A job outlives the engine run that started it, and that run's temporary folder with it.
if [ -n "${VQ_RUN_TMPDIR:-}" ] && [ "${TMPDIR:-}" = "$VQ_RUN_TMPDIR" ]; then unset TMPDIR; fi
unset VQ_RUN_TMPDIR
nohup setsid bash "$job_dir/run.sh" > "$job_dir/out.log" 2> "$job_dir/err.log" < /dev/null &
pid=$!
# Until setsid has run, the job is still in the caller's process group, and a stop of the
# caller (its whole group killed) would take the job with it: it is reported once it leads
# its own session (or has already ended).
for _ in $(seq 1 500); do
  sid="$(ps -o sid= -p "$pid" 2>/dev/null | tr -d ' ')"
  { [ -z "$sid" ] || [ "$sid" = "$pid" ]; } && break
  sleep 0.01
done
printf '{"id":%s,"thread":%s,"pid":%d,"startedAt":%d}' "$(json_str "$id")" \
  "$(json_str "$thread")" "$pid" "$(date +%s)" > "$job_dir/job.json.tmp" &&
  mv -f "$job_dir/job.json.tmp" "$job_dir/job.json"
echo "xiljob started id=$id pid=$pid dir=$job_dir"
echo '호스트가 이 작업을 추적한다 — 끝나면 대화 스레드에 결과가 자동으로 올라온다. 기다리지 말 것.'
exit 0
)SH";

std::optional<QByteArray> readSmall(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
    return f.read(1 << 20);
}

std::optional<nlohmann::json> parseObject(QByteArray bytes) {
    if (bytes.startsWith("\xEF\xBB\xBF")) bytes.remove(0, 3);
    auto j = nlohmann::json::parse(bytes.constBegin(), bytes.constEnd(), nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    return j;
}

// A JSON number as a whole number; none for anything else (and for values out of range).
std::optional<qint64> integerOf(const nlohmann::json& j, const char* key) {
    const auto it = j.find(key);
    if (it == j.end()) return std::nullopt;
    if (it->is_number_integer()) return it->get<qint64>();
    if (it->is_number_unsigned()) {
        const auto v = it->get<quint64>();
        return v > quint64(INT64_MAX) ? std::nullopt : std::optional<qint64>(qint64(v));
    }
    if (it->is_number_float()) {
        const double d = it->get<double>();
        if (!std::isfinite(d) || std::fabs(d) > 9.0e18) return std::nullopt;
        return qint64(d);
    }
    return std::nullopt;
}

QStringList jobDirNames(const QString& dir) {
    return QDir(BgJobStore::jobsDir(dir)).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
}

QString labelOf(const QString& jobDir, const QString& id) {
    QFile f(jobDir + QStringLiteral("/label.txt"));
    QString label;
    if (f.open(QIODevice::ReadOnly)) label = QString::fromUtf8(f.read(4096)).trimmed();
    return label.isEmpty() ? id : label;
}

}  // namespace

// ---- records

std::optional<BgJobRecord> readBgJobJson(const QByteArray& bytes) {
    const auto j = parseObject(bytes);
    if (!j) return std::nullopt;
    BgJobRecord r;
    if (const auto it = j->find("thread"); it != j->end() && it->is_string())
        r.thread = QString::fromStdString(it->get<std::string>());
    r.pid = integerOf(*j, "pid").value_or(0);
    r.startedAt = integerOf(*j, "startedAt").value_or(0);
    return r;
}

std::optional<BgDoneRecord> readBgDoneJson(const QByteArray& bytes) {
    const auto j = parseObject(bytes);
    if (!j) return std::nullopt;
    return BgDoneRecord{integerOf(*j, "exit"), integerOf(*j, "endedAt")};
}

QString BgJob::durationText(qint64 now) const {
    const qint64 s = std::max<qint64>(0, endedAt.value_or(now) - startedAt);
    if (s < 60) return QString::number(s) + u8("초");
    const qint64 m = s / 60, r = s % 60;
    if (r == 0) return QString::number(m) + u8("분");
    return QString::number(m) + u8("분 ") + QString::number(r) + u8("초");
}

// ---- the store

BgJobStore::BgJobStore(Probe probe) : probe_(probe ? std::move(probe) : Probe(&processAlive)) {}

QByteArray BgJobStore::launcherScript(qint64 limitSecs) {
    QByteArray text(kLauncher);
    text.replace("@LIMIT@", QByteArray::number(std::max<qint64>(1, limitSecs)));
    return text;
}

bool BgJobStore::installLaunchers(const QString& dir, qint64 limitSecs) {
    if (!QDir().mkpath(jobsDir(dir))) return false;
    QFile::setPermissions(jobsDir(dir), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QString path = launcherPath(dir);
    const QByteArray text = launcherScript(limitSecs);
    if (readSmall(path) == text) {
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return true;
    }
    const auto written =
        vq::write_file_atomic(QFile::encodeName(path).toStdString(),
                              std::string_view(text.constData(), text.size()), 0700);
    return written.has_value();
}

QString BgJobStore::promptBlock(const QString& dir, const QString& threadId) {
    const QString q = QStringLiteral("\"");
    return u8("완료까지 60초를 넘길 수 있는 명령(빌드·설치·배포·대용량 전송·전체 스캔)은\n"
              "  반드시 아래 런처로 띄워라 — 그래야 호스트가 추적해서, 네 턴이 끝난 뒤에\n"
              "  작업이 끝나도 결과가 이 대화에 자동으로 올라오고 네가 다시 깨어나 이어서 "
              "한다:\n") +
           QStringLiteral("    bash ") + q + launcherPath(dir) + q + QStringLiteral(" --label ") +
           q + u8("<짧은 라벨>") + q + QStringLiteral(" --thread ") + q + threadId + q +
           QStringLiteral(" --command ") + q + u8("<명령>") + q + u'\n' +
           u8("  명령이 길면 스크립트 파일로 저장한 뒤 --command 대신 --script ") + q +
           u8("<파일경로>") + q + QStringLiteral(".\n") +
           u8("  런처는 즉시 job id를 돌려주고 끝난다 — 그 자리에서 기다리지 말고 답변을 "
              "마쳐라.\n"
              "  (nohup/&로 그냥 떼어놓거나, 결과를 기다리며 턴을 붙잡고 있는 것은 금지)");
}

bool BgJobStore::processAlive(qint64 pid) {
    if (pid <= 0 || pid > INT32_MAX) return true;
    if (::kill(pid_t(pid), 0) != 0) return errno != ESRCH;
    // An orphan nobody reaps stays a zombie: it has ended all the same.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return true;
    const QByteArray line = stat.read(4096);
    const qsizetype close = line.lastIndexOf(')');
    return close < 0 || close + 2 >= line.size() || line.at(close + 2) != 'Z';
}

QList<BgJob> BgJobStore::scan(const QString& dir, qint64 now) {
    QList<BgJob> jobs;
    const QString root = jobsDir(dir);
    if (!QFileInfo(root).isDir()) return jobs;
    for (const QString& id : jobDirNames(dir)) {
        const QString jobDir = root + u'/' + id;
        const auto bytes = readSmall(jobDir + QStringLiteral("/job.json"));
        if (!bytes) continue;
        const auto rec = readBgJobJson(*bytes);
        if (!rec) continue;
        BgJob job;
        job.id = id;
        job.dir = jobDir;
        job.thread = rec->thread;
        job.pid = rec->pid;
        job.startedAt = rec->startedAt;
        job.label = labelOf(jobDir, id);
        const QString donePath = jobDir + QStringLiteral("/done.json");
        if (QFileInfo::exists(donePath)) {
            const auto doneBytes = readSmall(donePath);
            if (!doneBytes) continue;
            const auto done = readBgDoneJson(*doneBytes);
            if (!done) continue;
            job.exit = done->exit;
            job.endedAt = done->endedAt.value_or(now);
            firstDead_.remove(id);
        } else if (job.pid > 0 && now - job.startedAt > 10) {
            if (probe_(job.pid)) {
                firstDead_.remove(id);
            } else if (!firstDead_.contains(id)) {
                firstDead_.insert(id, now);
            } else if (now - firstDead_.value(id) >= 5) {
                job.lost = true;
                job.endedAt = now;
            }
        }
        jobs.append(job);
    }
    std::stable_sort(jobs.begin(), jobs.end(),
                     [](const BgJob& a, const BgJob& b) { return a.startedAt < b.startedAt; });
    return jobs;
}

void BgJobStore::sweep(const QString& dir, qint64 now) {
    const QString root = jobsDir(dir);
    for (const QString& id : jobDirNames(dir)) {
        const QFileInfo info(root + u'/' + id);
        if (info.isSymLink()) continue;
        if (info.lastModified().toSecsSinceEpoch() < now - kSweepAgeSecs)
            QDir(info.filePath()).removeRecursively();
    }
}

QString BgJobStore::tail(const QString& file, qint64 maxBytes) {
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly)) return {};
    const qint64 size = f.size();
    if (size <= 0 || maxBytes <= 0) return {};
    const bool cut = size > maxBytes;
    if (cut && !f.seek(size - maxBytes)) return {};
    const QByteArray bytes = f.read(std::min(size, maxBytes));
    const QString text = QString::fromUtf8(bytes).trimmed();
    return cut ? u8("…") + text : text;
}

QStringList BgJobStore::runningLabels(const QString& dir, const QString& threadId) {
    QStringList labels;
    const QString root = jobsDir(dir);
    for (const QString& id : jobDirNames(dir)) {
        const QString jobDir = root + u'/' + id;
        if (QFileInfo::exists(jobDir + QStringLiteral("/done.json"))) continue;
        const auto bytes = readSmall(jobDir + QStringLiteral("/job.json"));
        if (!bytes) continue;
        const auto rec = readBgJobJson(*bytes);
        if (!rec || rec->thread != threadId) continue;
        labels.append(labelOf(jobDir, id));
    }
    return labels;
}

// ---- texts

QString bgStartText(const BgJob& job) {
    return u8("⏳ 백그라운드 작업 시작 — ") + job.label + QStringLiteral("  (job ") + job.id +
           QStringLiteral(")\n") +
           u8("호스트가 추적 중입니다. 끝나면 결과가 이 대화에 자동으로 올라옵니다.");
}

QString bgDoneText(const BgJob& job, qint64 now) {
    QString text;
    const bool ok = !job.lost && job.exit == 0;
    if (job.lost) {
        text = u8("⚠️ 백그라운드 작업 비정상 종료 — ") + job.label +
               u8("  (프로세스가 사라짐, 종료 코드 미상)");
    } else {
        text = (ok ? u8("✅") : u8("⚠️")) + u8(" 백그라운드 작업 ") +
               (ok ? u8("완료") : u8("실패")) + u8(" — ") + job.label + QStringLiteral("  (exit ") +
               (job.exit ? QString::number(*job.exit) : QStringLiteral("?")) +
               QStringLiteral(", ") + job.durationText(now) + u')';
    }
    const QString err = BgJobStore::tail(job.errLog(), 600);
    const QString out = BgJobStore::tail(job.outLog(), ok ? 500 : 900);
    if (!out.isEmpty()) text += u8("\n\n[출력 끝부분]\n") + out;
    if (!err.isEmpty()) text += u8("\n\n[오류 출력]\n") + err;
    text += u8("\n\n로그: ") + job.outLog() + QStringLiteral(" / ") + job.errLog();
    return text;
}

QString bgFollowUpInput(const BgJob& job) {
    const QString outcome =
        job.lost ? u8("프로세스가 종료 기록 없이 사라졌습니다(비정상 종료 의심)")
                 : QStringLiteral("exit ") +
                       (job.exit ? QString::number(*job.exit) : QStringLiteral("?")) +
                       u8("로 끝났습니다");
    return u8("[xiltalk 자동] 백그라운드 작업 ") + u'"' + job.label + u'"' +
           QStringLiteral("(job ") + job.id + u8(")이 ") + outcome + u8(". 로그: ") + job.outLog() +
           QStringLiteral(", ") + job.errLog() +
           u8(". 산출물을 직접 확인하고(있다고 가정하지 말 것) 하던 작업을 이어서 진행한 뒤 "
              "사용자에게 보고하세요. 이어갈 작업이 없으면 결과만 짧게 보고하세요.");
}

QString bgDetachedNote(const QStringList& labels) {
    return u8("정지했습니다. 다만 떼어 놓은 백그라운드 작업 ") + QString::number(labels.size()) +
           u8("개는 계속 돕니다 — ") + labels.join(QStringLiteral(", ")) +
           u8(". 이것까지 멈추려면 말씀해 주십시오.");
}

}  // namespace vq::app
