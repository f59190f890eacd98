#include "file_commands.h"

#include <QFileInfo>
#include <QHash>
#include <QSet>

#include <memory>

#include "chat/chat_service.h"
#include "chat/files/attachment_texts.h"
#include "chat/files/attachment_transfers.h"
#include "chat/files/attachments.h"
#include "room_host/attach_gate.h"
#include "root/app_services.h"
#include "util/overlay_address.h"

namespace {

using vq::app::AttachmentTransfer;
using vq::app::ChatService;
using Say = std::function<void(const QString&)>;

QString stateName(AttachmentTransfer::State s) {
    switch (s) {
        case AttachmentTransfer::State::running:
            return QStringLiteral("running");
        case AttachmentTransfer::State::waitingApproval:
            return QStringLiteral("waitingApproval");
        case AttachmentTransfer::State::failed:
            return QStringLiteral("failed");
    }
    return {};
}

QString transferLine(const AttachmentTransfer& t) {
    const qint64 left = vq::app::transferRemainingSecs(t);
    QString rate = vq::app::formatTransferRate(t.rate);
    if (rate.isEmpty()) rate = QStringLiteral("-");
    return QStringLiteral("transfer %1 %2 %3/%4 %5 %6")
        .arg(t.id, stateName(t.state))
        .arg(t.doneBytes)
        .arg(t.totalBytes)
        .arg(rate, left < 0 ? QStringLiteral("-") : vq::app::formatTransferEta(left));
}

QCoro::Task<> sendWithFiles(QString id, QString text, QStringList paths, Say say) {
    auto& chat = vq::app::ProgramRoot::current().services().chat();
    co_await chat.selectThread(id);
    co_await chat.send(text, paths);
    say(QStringLiteral("send ok ") + id);
}

QCoro::Task<> fetch(QString id, QString attachment, Say say) {
    const std::optional<QString> thread = id;
    const auto path = co_await vq::app::fetchAttachment(
        vq::app::ProgramRoot::current().services().chat(), attachment, thread);
    say(path ? QStringLiteral("fetch ok ") + *path : QStringLiteral("fetch failed ") + attachment);
}

QCoro::Task<> upload(qint64 vid, QString room, QString path, Say say) {
    auto& chat = vq::app::ProgramRoot::current().services().chat();
    auto t = std::make_shared<AttachmentTransfer>();
    t->id = chat.newId();
    t->threadId = room;
    t->fileName = QFileInfo(path).fileName();
    t->totalBytes = std::max<qint64>(0, QFileInfo(path).size());
    chat.attachmentTransfers().start(t);
    std::optional<QString> stored, failed;
    bool cancelled = false;
    try {
        const std::optional<QString> dial = vq::app::ulaForVid(vid);
        stored = co_await vq::app::remoteUpload(chat, path, dial, t, room);
    } catch (const vq::app::TransferCancelled&) {
        cancelled = true;
    } catch (const std::exception& e) {
        failed = QString::fromUtf8(e.what());
    }
    if (failed) {
        t->state = AttachmentTransfer::State::failed;
        t->error = failed;
        chat.notifyTransfers();
        say(QStringLiteral("upload failed: ") + *failed);
        co_return;
    }
    chat.attachmentTransfers().end(t);
    if (cancelled) {
        chat.log(QStringLiteral("§6bd.16 upload cancelled by sender: ") + t->fileName);
        say(QStringLiteral("upload cancelled ") + t->fileName);
    } else {
        say(QStringLiteral("upload ok ") + *stored);
    }
}

}  // namespace

bool runFileLine(const QString& line, const Say& say) {
    const QStringList words = line.trimmed().split(u' ', Qt::SkipEmptyParts);
    if (words.size() == 3 && words[0] == u"gate" &&
        (words[1] == u"allow" || words[1] == u"refuse")) {
        auto& gate = vq::app::ProgramRoot::current().services().chatWiring().attachGate();
        const bool ok = words[1] == u"allow";
        if (words[2] == u"all")
            gate.decideAll(ok);
        else
            gate.decide(words[2], ok);
        say(QStringLiteral("gate ") + words[1] + u' ' + words[2]);
        return true;
    }
    if (words.size() >= 4 && words[0] == u"send" && words.contains(QStringLiteral("--attach"))) {
        const int at = int(words.indexOf(QStringLiteral("--attach")));
        sendWithFiles(words[1], words.mid(2, at - 2).join(u' '), words.mid(at + 1), say);
        return true;
    }
    if (words.size() == 2 && words[0] == u"cancel") {
        vq::app::ProgramRoot::current().services().chat().cancelTransfer(words[1]);
        return true;
    }
    if (words.size() >= 3 && words[0] == u"fetch") {
        QString attachment = line.trimmed().section(u' ', 2).trimmed();
        fetch(words[1], attachment, say);
        return true;
    }
    if (words.size() >= 4 && words[0] == u"upload") {
        upload(words[1].toLongLong(), words[2], line.trimmed().section(u' ', 3).trimmed(), say);
        return true;
    }
    return false;
}

void watchFiles(QObject* context, const Say& say) {
    auto& gate = vq::app::ProgramRoot::current().services().chatWiring().attachGate();
    auto asked = std::make_shared<QSet<QString>>();
    QObject::connect(&gate, &vq::app::AttachGate::changed, context, [&gate, asked, say] {
        for (const auto& r : gate.pending()) {
            if (asked->contains(r.id)) continue;
            asked->insert(r.id);
            QStringList reasons;
            for (const auto reason : r.reasons) reasons << vq::app::attachGateReasonLabel(reason);
            say(QStringLiteral("gate asked %1 vid=%2 name=%3 size=%4 reasons=%5")
                    .arg(r.id)
                    .arg(r.senderVid)
                    .arg(r.fileName)
                    .arg(r.size)
                    .arg(reasons.join(u',')));
        }
    });
    auto& chat = vq::app::ProgramRoot::current().services().chat();
    auto lines = std::make_shared<QHash<QString, QString>>();
    QObject::connect(&chat, &ChatService::changed, context, [lines, say] {
        QSet<QString> live;
        for (const auto& t : vq::app::ProgramRoot::current().services().chat().transfers()) {
            live.insert(t->id);
            const QString line = transferLine(*t);
            if (lines->value(t->id) == line) continue;
            lines->insert(t->id, line);
            say(line);
        }
        for (auto it = lines->begin(); it != lines->end();) {
            if (live.contains(it.key())) {
                ++it;
                continue;
            }
            say(QStringLiteral("transfer ") + it.key() + QStringLiteral(" ended"));
            it = lines->erase(it);
        }
    });
}
