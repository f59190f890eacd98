#pragma once
// TalkJobWatcher: mirrors the talk channels of the rooms this device holds into the
// rooms. A channel ("<room folder>/.talk", and the room channel's own root) holds one
// directory per request, under "jobs" or "archive":
//   <id>/order.md                      front matter (thread, to), then the request
//   <id>/results/<responder>/<n>.md    one answer each, optional front matter
// Every 5 s the watch posts each new request once ("→ <to> 질의 (talk <id>)") and each
// new answer under its responder's name. What was posted is kept in
// "talk_room_jobs.json", so neither a later tick nor a restart posts it again. Only
// entries that are real directories and files inside the channel are read: a link
// planted in a shared folder never brings a file from elsewhere into a room. An order
// the room channel received from another account's device is not mirrored; an answer
// it took from one (noted in "sender.json" beside it) is posted only into a room that
// account is a member of, as that member's message, never as an AI's answer; a room
// folder's requests (and their answers) go only into the rooms whose folder it is.
#include <QHash>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <qcoro/qcorotask.h>

#include "ai/jobs/jobs_host.h"
#include "chat/chat_records.h"
#include "util/task_scope.h"

namespace vq::app {

class AppTime;
class AppTimer;
class AiRooms;

// A text's front matter ("---\n" key: value lines "\n---") and body; none when the
// closing line is missing. Text without front matter gives no keys and the whole text.
std::optional<std::pair<QMap<QString, QString>, QString>> splitFrontmatter(QString text);

// Another account's answer (`body`, read from `path`) as its member's message keeps no
// more than a post of it may: a longer one keeps its beginning there and says where the
// whole answer stands.
QString memberAnswerText(const QString& body, const QString& path);

class TalkJobWatcher : public QObject {
    Q_OBJECT
  public:
    struct Options {
        // The room channel's own root (its "jobs" and "archive" are scanned too); none
        // while the channel is off.
        std::function<std::optional<QString>()> talkRoot;
    };
    TalkJobWatcher(AppTime& time, AiRooms& rooms, JobsHost& host, Options options);
    TalkJobWatcher(AppTime& time, AiRooms& rooms, JobsHost& host)
        : TalkJobWatcher(time, rooms, host, Options{}) {}
    ~TalkJobWatcher() override;

    void startTalkJobWatch();
    bool watching() const { return timer_ != nullptr; }
    QCoro::Task<> talkJobTick();
    QCoro::Task<> settle() { co_await tasks_.settle(); }
    void setTalkRoot(std::function<std::optional<QString>()> root) {
        opt_.talkRoot = std::move(root);
    }

    const QHash<QString, TalkJobWatch>& watches() const { return watch_; }
    // Whether the request `id` of the channel `talk` was found to name no room here.
    bool isIgnored(const QString& talk, const QString& id) const {
        return ignored_.contains(ignoredKey(talk, id));
    }

  private:
    QString talkJobsFile() const;
    void loadTalkJobs();
    QCoro::Task<> saveTalkJobs();
    // A hosted room with that id, none for anything else.
    ThreadPtr roomHere(const QString& id) const;
    // The channel directories to scan, distinct, in thread order, the root last. A room
    // folder's channel speaks only for the rooms whose folder it is (none for the root:
    // the room channel's own requests may name any room).
    struct Channel {
        QString talk;
        std::optional<QSet<QString>> rooms;
    };
    QList<Channel> channels() const;
    // The room channel notes beside each order it received who sent it
    // ("sender.json"); an order without that note is this device's own or a room's.
    bool sentByAnotherAccount(const QString& jobDir, const QString& talk) const;
    // The vid of another account's device whose answers the room channel stored in
    // `responderDir` of its own root (0 when the note is unreadable); none for an own
    // device's and for any other channel's.
    std::optional<qint64> otherAccountResponder(const QString& responderDir,
                                                const QString& talk) const;
    QCoro::Task<bool> newJob(QString id, QString jobDir, std::optional<QSet<QString>> rooms);
    // Whether the watched request `id` is the one in `jobDir`: a channel may speak for its
    // room, and the request there names it. Another channel's directory under the same id
    // (planted in a room folder, or a request the room channel took after one was
    // planted) gets none of the watch's posts.
    bool sameRequest(const QString& id, const QString& jobDir,
                     const std::optional<QSet<QString>>& rooms);
    QCoro::Task<bool> answers(QString id, QString jobDir);

    AppTime& time_;
    AiRooms& rooms_;
    JobsHost& host_;
    Options opt_;
    std::unique_ptr<AppTimer> timer_;
    bool running_ = false;
    bool loaded_ = false;
    QString loadedFrom_;
    // A request is ignored in its own channel only: the same id in another channel (the
    // room channel's root, another room's folder) is another request.
    static QString ignoredKey(const QString& talk, const QString& id) {
        return talk + QChar(u'\0') + id;
    }

    QHash<QString, TalkJobWatch> watch_;
    QSet<QString> ignored_;  // by ignoredKey
    // Requests in a room folder that name another room, and directories holding another
    // request under a watched id, by directory (logged once); directories found to hold
    // the watched request.
    QSet<QString> foreign_;
    QSet<QString> same_;
    TaskScope tasks_;
};

}  // namespace vq::app
