#include "ui/chat/composer/app_writing.h"

#include <QPointer>

#include "ai/recorder/meeting_recorder.h"
#include "chat/mentions.h"
#include "core/app_log.h"
#include "room_host/attach_gate.h"

namespace vq::chat {

QList<MentionCandidate> mentionCandidatesOf(const QList<app::rooms::MentionTarget>& targets) {
    QList<MentionCandidate> out;
    out.reserve(targets.size());
    for (const auto& t : targets) out.append({t.isBot, t.label, t.key, t.relation});
    return out;
}

// ---- the upload gate

namespace {

QString reasonKey(app::AttachGateReason reason) {
    switch (reason) {
        case app::AttachGateReason::size:
            return QStringLiteral("size");
        case app::AttachGateReason::quota:
            return QStringLiteral("quota");
        case app::AttachGateReason::disk:
            return QStringLiteral("disk");
    }
    return {};
}

}  // namespace

GateUploads::GateUploads(app::AttachGate& gate, QObject* parent)
    : UploadGatePort(parent), gate_(gate) {
    connect(&gate_, &app::AttachGate::changed, this, &UploadGatePort::changed);
}

QList<UploadAsk> GateUploads::pending() const {
    QList<UploadAsk> out;
    for (const app::AttachApprovalRequest& r : gate_.pending()) {
        UploadAsk a;
        a.id = r.id;
        a.sender = r.senderLabel;
        a.room = r.roomTitle;
        a.fileName = r.fileName;
        a.bytes = r.size;
        for (const auto reason : r.reasons) a.reasons << reasonKey(reason);
        out << a;
    }
    return out;
}

void GateUploads::decide(const QString& id, bool allow) {
    gate_.decide(id, allow);
}

void GateUploads::decideAll(bool allow) {
    gate_.decideAll(allow);
}

// ---- the meeting recorder

RecorderPort::RecorderPort(app::MeetingRecorder& recorder, app::AppTime& time, QObject* parent)
    : MeetingRecorderPort(parent),
      recorder_(recorder),
      tasks_(QStringLiteral("meeting recorder"), time,
             [](const QString& line) { app::AppLog::log(line); }) {
    connect(&recorder_, &app::MeetingRecorder::changed, this, &MeetingRecorderPort::changed);
    recorder_.onSegment = [self = QPointer<RecorderPort>(this)](const QString& path, int part) {
        if (self) emit self->partReady(path, part);
    };
}

RecorderPort::~RecorderPort() = default;

bool RecorderPort::active() const {
    return recorder_.active();
}

bool RecorderPort::paused() const {
    return recorder_.paused();
}

qint64 RecorderPort::elapsedSecs() const {
    return recorder_.elapsedMs() / 1000;
}

int RecorderPort::parts() const {
    return recorder_.part();
}

double RecorderPort::level() const {
    return recorder_.level();
}

QCoro::Task<MeetingRecorderPort::StartResult> RecorderPort::start() {
    auto starting = recorder_.start();
    const app::MicStartResult result = co_await std::move(starting);
    switch (result) {
        case app::MicStartResult::ok:
            co_return StartResult::ok;
        case app::MicStartResult::denied:
            co_return StartResult::denied;
        case app::MicStartResult::noDevice:
            co_return StartResult::noDevice;
        case app::MicStartResult::engineError:
            break;
    }
    co_return StartResult::engineError;
}

void RecorderPort::pause() {
    tasks_.start(recorder_.pause());
}

void RecorderPort::resume() {
    tasks_.start(recorder_.resume());
}

QCoro::Task<std::optional<QString>> RecorderPort::stop() {
    co_return co_await recorder_.stop();
}

void RecorderPort::cancel() {
    tasks_.start(recorder_.cancel());
}

}  // namespace vq::chat
