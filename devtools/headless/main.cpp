// corvane_headless: runs the application's start-up without its window, tray or pages,
// then the user's actions given on the command line, in order; afterwards it keeps
// running (the synchronisation tick) until SIGTERM or SIGINT. Every change of the
// application state is printed as one line.
//
//   --sign-in ACCOUNT USER EMAIL [TOKEN]
//                                  as a finished browser sign-in leaves the state (with
//                                  the session token its code exchange gave)
//   --connect                      the connect command
//   --share PATH                   share a folder (the user's own share)
//   --allow SHARE ACCOUNT          let an account open a share
//   --talk ROOT DEVICE SYNC_PEERS AI_COMMAND
//                                  register this device's room-channel project
//   --exit-gateway                 offer this device as the account's internet exit
//   --tick-ms N                    tick interval (default 10000)
//   --shots DIR                    keep DIR/devices.png, the devices view drawn offscreen
//                                  from the live state, up to date ("shot PATH" lines)
//   --cloud-shots DIR              once the devices are known, render the My Cloud page and
//                                  the backup screen offscreen into DIR, then quit
//   --chat-dump ID                 print a thread of the chat service as the host sends it
//   --host-call VID METHOD PATH [JSON]
//                                  call the room host of device VID and print its answer
//   --follow-host VID              follow device VID's rooms (this device becomes its client)
//   --new-chat                     a new chat, opened
//   --new-room TITLE               a new room, opened
//   --select ID                    open a thread
//   --send TEXT                    send TEXT in the open thread
//   --rename ID TITLE              rename a thread
//   --delete ID                    delete a thread
//   --engine ID                    the AI engine for chats and rooms (claude, codex, ...)
//   --pool                         print the resident engines ("pool cap=N engines=…")
//   --stop ID                      the stop button of a room: its runs, exchanges, marks
//   --proposal ID accept|decline   answer the room's waiting query or order proposal
//   --host VID user|account        bind to device VID's rooms, as the user's or the account's pick
//   --claim-host                   publish this device as the account's AI host
//   --pin ID PATH                  point room ID at folder PATH, copying its files over
//   --room-root PATH               save PATH as the room root, then move the rooms there
//   --talk-channel                 register the room channel when it is out of date
//   --reseed-guides                bring deleted guide threads back
//   --invite ROOM                  a room invitation ("invite ROOM CODE TOKEN LINK")
//   --join CODE|TOKEN|LINK         join a room, a "join STAGE …" line per step
//   --remove-member ROOM EMAIL     remove a member of a room (member_commands.h)
//   --add-bot ROOM VID|self        make a device a bot of a room (member_commands.h)
//
// The chat commands are also read as lines from standard input once the start-up is
// done, without their dashes ("chat-dump ID", "host-call VID METHOD PATH [JSON]",
// "send TEXT", ...; the last word takes the rest of the line). Every change of the chat
// service (the addresses it serves on, its threads as id:seq:messages held:messages
// known, the host's reachability, the outbox and the messages still pending) is printed as one
// "chat ..." line.
//
// The attachment commands ("gate", "send ID TEXT --attach", "cancel", "fetch", "upload")
// are in file_commands.h, the guest room and public host commands ("guest-rooms",
// "public-host ROOT", "host VID") in guest_commands.h.
//
// The rule commands are read from standard input too: "approve ID yes|no" answers a
// waiting approval (on a mirror: through the room host), "rule-mode ask|passAll" sets
// the enforcement mode, "rule-audit [N]" prints the newest audit events ("rule-audit
// {...}" lines).
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <QStringList>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>

#include "ai/coop/ai_coop.h"
#include "ai/turn/ai_turns.h"
#include "chat/chat_service.h"
#include "chat/folders/root_prefs.h"
#include "core/app_state.h"
#include "core/session.h"
#include "file_commands.h"
#include "guest_commands.h"
#include "member_commands.h"
#include "root/app_services.h"
#include "root/startup.h"
#include "share/folder_acl_store.h"
#include "ui/cloud/cloud_shots.h"
#include "ui/home/app_devices_backend.h"
#include "ui/home/devices_shots.h"
#include "ui/theme_prefs.h"
#include "util/app_paths.h"
#include "util/overlay_address.h"

namespace {

using vq::app::MacosAppState;

int g_quitPipe[2] = {-1, -1};

void onSignal(int) {
    char c = 1;
    [[maybe_unused]] auto n = ::write(g_quitPipe[1], &c, 1);
}

void quitOnSignals(QCoreApplication* app) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_quitPipe) != 0) return;
    auto* n = new QSocketNotifier(g_quitPipe[0], QSocketNotifier::Read, app);
    QObject::connect(n, &QSocketNotifier::activated, app, [n] {
        n->setEnabled(false);
        QCoreApplication::quit();
    });
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
}

void say(const QString& line) {
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

template <typename T>
QString opt(const std::optional<T>& v) {
    if (!v) return QStringLiteral("-");
    if constexpr (std::is_same_v<T, QString>)
        return *v;
    else
        return QString::number(*v);
}

QString summary(const MacosAppState& s) {
    const auto& reg = s.registration();
    const auto& tunnel = s.tunnel();
    return QStringLiteral(
               "state registration=%1 vid=%2 account=%3 tunnel=%4 address=%5 overlay=%6 "
               "peers=%7 shares=%8 talk_root=%9 error=%10 tunnel_error=%11")
        .arg(vq::app::toString(reg.registrationState), opt(reg.vid), opt(reg.accountId),
             vq::app::toString(tunnel.tunnelState), opt(tunnel.tunnelAddress),
             tunnel.myOverlayIpv4.isEmpty() ? QStringLiteral("-") : tunnel.myOverlayIpv4)
        .arg(s.tickMemory().lastPeerCount)
        .arg(s.shares().shares.size())
        .arg(opt(s.talk().talkRoot), opt(reg.errorMessage), opt(tunnel.tunnelError));
}

QString chatSummary(const vq::app::ChatService& chat) {
    QStringList threads;
    for (const auto& t : chat.threads())
        threads << QStringLiteral("%1:%2:%3:%4")
                       .arg(t->id)
                       .arg(t->seq)
                       .arg(t->messages.size())
                       .arg(t->knownCount());
    const QStringList addrs = chat.servingAddrs();
    const auto reachable = chat.hostReachable();
    const QString host = !chat.isClient() ? QStringLiteral("-")
                         : !reachable     ? QStringLiteral("unknown")
                         : *reachable     ? QStringLiteral("reachable")
                                          : QStringLiteral("unreachable");
    return QStringLiteral("chat serving=%1 threads=%2 host=%3 outbox=%4 pending=%5")
        .arg(addrs.isEmpty() ? QStringLiteral("-") : addrs.join(u','),
             threads.isEmpty() ? QStringLiteral("-") : threads.join(u','), host)
        .arg(chat.outbox().size())
        .arg(chat.pendingMessageCount());
}

// The user's thread commands, as the chat window would give them.
// A command given before the tick has bound the signed-in account waits for it.
QCoro::Task<> chatBound() {
    // Polled: a signal awaiter whose task ended could still be reached by a second
    // emission queued meanwhile.
    auto& chat = vq::app::ProgramRoot::current().services().chat();
    while (!chat.boundAccount() || !chat.loaded()) co_await chat.time().sleep(50);
}

// "pool cap=N engines=KEY:PID:busy|idle:TURNS,…" ("-" for none), the warm engines of
// this device's AI.
QCoro::Task<> printPool() {
    auto* ai =
        dynamic_cast<vq::app::AiTurns*>(vq::app::ProgramRoot::current().services().chat().aiPort());
    if (!ai) throw std::runtime_error("no AI");
    const vq::app::ResidentPool& pool = ai->residentPool();
    QStringList engines;
    for (const auto& e : pool.engines())
        engines << QStringLiteral("%1:%2:%3:%4")
                       .arg(e->threadId())
                       .arg(e->pid())
                       .arg(e->busy() ? QStringLiteral("busy") : QStringLiteral("idle"))
                       .arg(e->turns());
    say(QStringLiteral("pool cap=%1 engines=%2")
            .arg(pool.cap())
            .arg(engines.isEmpty() ? QStringLiteral("-") : engines.join(u',')));
    co_return;
}

QCoro::Task<> followHost(qint64 vid) {
    co_await chatBound();
    QString name;
    for (const auto& d : vq::app::ProgramRoot::current().services().state().devices().devices)
        if (d.virtualId == vid) name = d.deviceName;
    auto binding = vq::app::ProgramRoot::current().services().chat().setRemoteHostDevice(
        vid, name, vq::app::ulaForVid(vid), false, QStringLiteral("user"));
    co_await std::move(binding);
}

vq::app::AiTurns* chatAi() {
    return dynamic_cast<vq::app::AiTurns*>(
        vq::app::ProgramRoot::current().services().chat().aiPort());
}

// The stop button of a room.
QCoro::Task<> stopRoom(QString roomId) {
    vq::app::AiTurns* ai = chatAi();
    if (!ai) throw std::runtime_error("no AI");
    co_await ai->stop(roomId);
}

// The answer to a room's waiting proposal: "accept" or "decline".
QCoro::Task<> answerProposal(QString roomId, QString answer) {
    vq::app::AiTurns* ai = chatAi();
    if (!ai) throw std::runtime_error("no AI");
    const auto proposal = ai->coop().aiProposalFor(roomId);
    if (!proposal) throw std::runtime_error("no proposal in this room");
    if (answer != u"accept" && answer != u"decline")
        throw std::runtime_error("answer accept or decline");
    co_await ai->coop().respondAiProposal(*proposal, answer == u"accept");
}

QCoro::Task<> bindHost(qint64 vid, QString pickedBy) {
    QString name;
    for (const auto& d : vq::app::ProgramRoot::current().services().state().devices().devices)
        if (d.virtualId == vid) name = d.deviceName;
    // Dialled at its ULA, where a host serves its rooms to the account's devices.
    const QString address = vq::app::ulaForVid(vid);
    co_await vq::app::ProgramRoot::current().services().chat().setRemoteHostDevice(
        vid, name, address, false, pickedBy);
}

QCoro::Task<> claimHost() {
    const bool ok = co_await vq::app::ProgramRoot::current().services().chat().claimAccountAiHost();
    say(QStringLiteral("claim-host ") + (ok ? QStringLiteral("ok") : QStringLiteral("failed")));
}

QCoro::Task<> pinRoom(QString id, QString path) {
    const qint64 copied =
        co_await vq::app::ProgramRoot::current().services().chat().setRoomFolder(id, path, true);
    say(QStringLiteral("pin copied=") + QString::number(copied));
}

QCoro::Task<> moveRoomRoot(QString path) {
    auto& prefs = vq::app::ProgramRoot::current().services().folderRoots().rooms;
    const QString old = prefs.current().value_or(QString());
    prefs.save(path);
    const auto [moved, failed] =
        co_await vq::app::ProgramRoot::current().services().chat().moveRoomsToNewRoot(old, path);
    say(QStringLiteral("room-root moved=%1 failed=%2").arg(moved).arg(failed));
}

QCoro::Task<> talkChannel() {
    const QString status =
        co_await vq::app::ProgramRoot::current().services().chat().ensureRoomTalkChannel();
    say(QStringLiteral("talk-channel ") + status);
}

QCoro::Task<> reseedGuides() {
    const int n = co_await vq::app::ProgramRoot::current().services().chat().reseedGuides();
    say(QStringLiteral("reseed-guides ") + QString::number(n));
}

// A room's invitation: "invite ROOM CODE TOKEN LINK" ("-" for what it has not).
QCoro::Task<> inviteToRoom(QString roomId) {
    auto& chat = vq::app::ProgramRoot::current().services().chat();
    const vq::app::RoomInvite i = co_await chat.createRoomInvite(roomId);
    const QString link = chat.inviteLink(i);
    say(QStringLiteral("invite %1 %2 %3 %4")
            .arg(i.roomId, i.code.isEmpty() ? QStringLiteral("-") : i.code,
                 i.token.isEmpty() ? QStringLiteral("-") : i.token,
                 link.isEmpty() ? QStringLiteral("-") : link));
}

// Joins the room behind a code, token or link: a "join STAGE begun|done|retry N/M
// [detail]" line for every step, then "join ok TITLE" or "join failed: TEXT", and the
// member warning when one was left.
QCoro::Task<> joinRoom(QString text) {
    auto& chat = vq::app::ProgramRoot::current().services().chat();
    const auto onStep = [](const vq::app::JoinStep& s) {
        const QString what = !s.retry.isEmpty() ? QStringLiteral("retry ") + s.retry
                             : s.done           ? QStringLiteral("done")
                                                : QStringLiteral("begun");
        say(QStringLiteral("join ") + vq::app::joinStageName(s.stage) + u' ' + what +
            (s.detail.isEmpty() ? QString() : u' ' + s.detail));
    };
    try {
        const QString title = co_await chat.redeemInvite(text, onStep);
        say(QStringLiteral("join ok ") + title);
    } catch (const std::exception& e) {
        say(QStringLiteral("join failed: ") + QString::fromUtf8(e.what()));
    }
    if (const auto warning = chat.takeJoinMemberWarning())
        say(QStringLiteral("join warning ") + *warning);
}

struct ChatCommand {
    const char* name;
    int words;  // after the name; the last one takes the rest of a line
    std::function<QCoro::Task<>(QStringList)> run;
};

const QList<ChatCommand>& chatCommands() {
    using vq::app::ChatService;
    static const QList<ChatCommand> table{
        {"follow-host", 1, [](QStringList v) { return followHost(v[0].toLongLong()); }},
        {"new-chat", 0,
         [](QStringList) { return vq::app::ProgramRoot::current().services().chat().newThread(); }},
        {"new-room", 1,
         [](QStringList v) {
             return vq::app::ProgramRoot::current().services().chat().newRoom(v[0]);
         }},
        {"select", 1,
         [](QStringList v) {
             return vq::app::ProgramRoot::current().services().chat().selectThread(v[0]);
         }},
        {"send", 1,
         [](QStringList v) {
             return vq::app::ProgramRoot::current().services().chat().send(v[0]);
         }},
        {"rename", 2,
         [](QStringList v) {
             return vq::app::ProgramRoot::current().services().chat().renameThread(v[0], v[1]);
         }},
        {"delete", 1,
         [](QStringList v) {
             return vq::app::ProgramRoot::current().services().chat().deleteThread(v[0]);
         }},
        {"remove-member", 2, [](QStringList v) { return removeMemberCommand(v[0], v[1], say); }},
        {"add-bot", 2, [](QStringList v) { return addBotCommand(v[0], v[1], say); }},
        {"engine", 1,
         [](QStringList v) {
             return vq::app::ProgramRoot::current().services().chat().setEngine(v[0], {});
         }},
        {"pool", 0, [](QStringList) { return printPool(); }},
        {"stop", 1, [](QStringList v) { return stopRoom(v[0]); }},
        {"proposal", 2, [](QStringList v) { return answerProposal(v[0], v[1]); }},
        {"host", 2, [](QStringList v) { return bindHost(v[0].toLongLong(), v[1]); }},
        {"claim-host", 0, [](QStringList) { return claimHost(); }},
        {"pin", 2, [](QStringList v) { return pinRoom(v[0], v[1]); }},
        {"room-root", 1, [](QStringList v) { return moveRoomRoot(v[0]); }},
        {"talk-channel", 0, [](QStringList) { return talkChannel(); }},
        {"reseed-guides", 0, [](QStringList) { return reseedGuides(); }},
        {"invite", 1, [](QStringList v) { return inviteToRoom(v[0]); }},
        {"join", 1, [](QStringList v) { return joinRoom(v[0]); }},
    };
    return table;
}

QCoro::Task<> chatAction(ChatCommand command, QStringList words) {
    co_await chatBound();
    auto runTask = command.run(std::move(words));
    co_await std::move(runTask);
}

QCoro::Task<> runChatCommand(const ChatCommand& command, QStringList words) {
    try {
        co_await chatBound();
        auto runTask = command.run(std::move(words));
        co_await std::move(runTask);
        say(QStringLiteral("chat-command ok ") + QString::fromUtf8(command.name));
    } catch (const std::exception& e) {
        say(QStringLiteral("chat-command failed: ") + QString::fromUtf8(e.what()));
    }
}

QCoro::Task<> chatDump(QString id) {
    const auto j = vq::app::ProgramRoot::current().services().chat().threadJson(id);
    say(QStringLiteral("chat-dump ") +
        (j ? QString::fromStdString(j->dump()) : QStringLiteral("none")));
    co_return;
}

// Through the service's one host call, dialled at the device's overlay address.
QCoro::Task<> hostCall(qint64 vid, QString method, QString path, QString body) {
    std::optional<nlohmann::ordered_json> json;
    if (!body.isEmpty()) {
        json = nlohmann::ordered_json::parse(body.toStdString(), nullptr, false);
        if (json->is_discarded()) {
            say(QStringLiteral("host-call failed: the body is not JSON"));
            co_return;
        }
    }
    try {
        auto calling = vq::app::ProgramRoot::current().services().chat().remoteCall(
            method, path, json, vq::app::ulaForVid(vid));
        const auto answer = co_await std::move(calling);
        say(QStringLiteral("host-call ok ") + QString::fromStdString(answer.dump()));
    } catch (const std::exception& e) {
        say(QStringLiteral("host-call failed: ") + QString::fromUtf8(e.what()));
    }
}

vq::app::ChatRules* chatRules() {
    auto* ai =
        dynamic_cast<vq::app::AiTurns*>(vq::app::ProgramRoot::current().services().chat().aiPort());
    return ai ? &ai->rules() : nullptr;
}

QCoro::Task<> ruleCommand(QStringList words) {
    vq::app::ChatRules* rules = chatRules();
    if (!rules) {
        say(QStringLiteral("rule failed: no AI"));
        co_return;
    }
    try {
        if (words[0] == u"approve") {
            auto resolveApprovalTask = rules->resolveApproval(words[1], words[2] == u"yes");
            co_await std::move(resolveApprovalTask);
            say(QStringLiteral("approve sent ") + words[1]);
        } else if (words[0] == u"rule-mode") {
            auto setRuleEnforceModeTask =
                rules->setRuleEnforceMode(vq::app::ruleEnforceModeOf(words[1]));
            co_await std::move(setRuleEnforceModeTask);
            say(QStringLiteral("rule-mode ") + vq::app::ruleEnforceModeName(rules->enforceMode()));
        } else {
            const int n = words.size() > 1 ? words[1].toInt() : 300;
            auto events = co_await rules->ruleAuditRecent();
            if (n > 0 && events.size() > n) events = events.mid(events.size() - n);
            for (const auto& e : events)
                say(QStringLiteral("rule-audit ") + QString::fromStdString(e.toJson().dump()));
            say(QStringLiteral("rule-audit end ") + QString::number(events.size()));
        }
    } catch (const std::exception& e) {
        say(QStringLiteral("rule failed: ") + QString::fromUtf8(e.what()));
    }
}

// "chat-dump ID", "host-call VID METHOD PATH [JSON]" or a rule command; false for
// anything else.
bool runChatLine(const QString& line) {
    if (runFileLine(line, say)) return true;
    if (runGuestLine(line, say)) return true;
    const QStringList words = line.trimmed().split(u' ', Qt::SkipEmptyParts);
    if (words.size() == 2 && words[0] == u"chat-dump") {
        chatDump(words[1]);
        return true;
    }
    if ((words.size() == 3 && words[0] == u"approve") ||
        (words.size() == 2 && words[0] == u"rule-mode") ||
        (words.size() <= 2 && !words.isEmpty() && words[0] == u"rule-audit")) {
        ruleCommand(words);
        return true;
    }
    for (const auto& c : chatCommands()) {
        if (words.value(0) != QLatin1String(c.name) || words.size() < c.words + 1) continue;
        QStringList v = words.mid(1, c.words);
        if (c.words > 0) {
            QString rest = line.trimmed();
            for (int i = 0; i < c.words; ++i) rest = rest.section(u' ', 1).trimmed();
            v.last() = rest;
        }
        runChatCommand(c, v);
        return true;
    }
    if (words.size() >= 4 && words[0] == u"host-call") {
        // The JSON is the rest of the line, blanks included.
        QString body = line.trimmed();
        for (int i = 0; i < 4; ++i) body = body.section(u' ', 1).trimmed();
        hostCall(words[1].toLongLong(), words[2], words[3], words.size() > 4 ? body : QString());
        return true;
    }
    return false;
}

// Reads commands from standard input, one per line, until it ends.
void readChatLines(QCoreApplication* app) {
    auto* n = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, app);
    // Goes with the connection, when the application does.
    auto pending = std::make_shared<QByteArray>();
    QObject::connect(n, &QSocketNotifier::activated, app, [n, pending] {
        char buf[4096];
        const ssize_t got = ::read(STDIN_FILENO, buf, sizeof buf);
        if (got <= 0) {
            n->setEnabled(false);
            return;
        }
        pending->append(buf, got);
        for (int nl = pending->indexOf('\n'); nl >= 0; nl = pending->indexOf('\n')) {
            const QString line = QString::fromUtf8(pending->left(nl));
            pending->remove(0, nl + 1);
            if (!line.trimmed().isEmpty() && !runChatLine(line))
                say(QStringLiteral("unknown command: ") + line);
        }
    });
}

struct Action {
    QString name;
    std::function<QCoro::Task<>(MacosAppState&)> run;
};

// The shell of a program without a screen: every visual step is left out but the
// saved theme, which the offscreen pictures (built where the window would be) are drawn in.
class NoScreen : public vq::app::StartupShell {
  public:
    explicit NoScreen(std::function<void()> windows) : windows_(std::move(windows)) {}
    void initWindow() override {
        vq::loadSavedTheme();
        if (windows_) windows_();
    }

  private:
    std::function<void()> windows_;
};

QCoro::Task<> runAll(vq::app::ProgramRoot& root, QList<Action> actions,
                     std::function<void()> windows) {
    NoScreen shell(std::move(windows));
    co_await vq::app::runMacosApp(shell, root);
    MacosAppState& state = root.services().state();
    for (const auto& a : actions) {
        say(QStringLiteral("action ") + a.name);
        try {
            co_await a.run(state);
        } catch (const vq::app::service_client::ShareRegisterException& e) {
            say(QStringLiteral("action failed: ") + e.code);
        } catch (const std::exception& e) {
            say(QStringLiteral("action failed: ") + QString::fromUtf8(e.what()));
        }
    }
    say(QStringLiteral("ready"));
    readChatLines(QCoreApplication::instance());
}

int usage() {
    std::fprintf(stderr,
                 "usage: corvane_headless [--sign-in ACCOUNT USER EMAIL [TOKEN]] [--connect] "
                 "[--share PATH] [--allow SHARE ACCOUNT]\n"
                 "                        [--talk ROOT DEVICE SYNC_PEERS AI_COMMAND] "
                 "[--exit-gateway] [--tick-ms N] [--shots DIR] [--cloud-shots DIR]\n"
                 "                        [--chat-dump ID] [--host-call VID METHOD PATH [JSON]] "
                 "[--follow-host VID]\n"
                 "                        [--new-chat] [--new-room TITLE] [--select ID] "
                 "[--send TEXT] [--rename ID TITLE] [--delete ID] [--stop ID]\n"
                 "                        [--engine ID] [--pool] [--proposal ID accept|decline]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // Pictures need the widgets' application; everything else runs without one.
    bool shots = false;
    for (int i = 1; i < argc; ++i)
        shots |= QByteArray(argv[i]) == "--shots" || QByteArray(argv[i]) == "--cloud-shots";
    std::unique_ptr<QCoreApplication> application =
        shots ? std::make_unique<QApplication>(argc, argv)
              : std::make_unique<QCoreApplication>(argc, argv);
    QCoreApplication& app = *application;
    QCoreApplication::setApplicationName(QStringLiteral("corvane"));
    const QStringList args = app.arguments().mid(1);
    QList<Action> actions;
    QString shotsDir;
    vq::app::AppServices::Options options;
    for (int i = 0; i < args.size(); ++i) {
        const QString& a = args[i];
        auto take = [&](int n) -> QStringList {
            if (i + n >= args.size()) return {};
            QStringList v = args.mid(i + 1, n);
            i += n;
            return v;
        };
        if (a == "--sign-in") {
            QStringList v = take(3);
            if (v.size() != 3) return usage();
            // An optional session token, as the server's sign-in exchange gave it.
            QString token;
            if (i + 1 < args.size() && !args[i + 1].startsWith(QStringLiteral("--")))
                token = args[++i];
            actions.append(
                {a, [v, token](MacosAppState& s) -> QCoro::Task<> {
                     if (!token.isEmpty())
                         vq::app::ProgramRoot::current().services().coordinator().setSessionToken(
                             token);
                     s.adoptSignIn(v[0].toLongLong(), v[1].toLongLong(), v[2]);
                     vq::app::saveSession({token, v[0].toLongLong(), v[1].toLongLong(),
                                           QStringLiteral("owner"), v[2]});
                     s.setLoggedIn(true);
                     co_return;
                 }});
        } else if (a == "--connect") {
            actions.append({a, [](MacosAppState& s) { return s.connect(); }});
        } else if (a == "--share") {
            const QStringList v = take(1);
            if (v.size() != 1) return usage();
            actions.append({a, [v](MacosAppState& s) {
                                return s.registerShare(QString(), v[0], QStringLiteral("account"));
                            }});
        } else if (a == "--allow") {
            const QStringList v = take(2);
            if (v.size() != 2) return usage();
            actions.append({a, [v](MacosAppState& s) -> QCoro::Task<> {
                                auto& store = s.folderAcl();
                                store.load();
                                auto accounts = store.allowed(v[0]);
                                accounts.insert(v[1].toLongLong());
                                store.setAllowed(v[0], accounts);
                                co_await s.pushFolderAcl();
                            }});
        } else if (a == "--talk") {
            const QStringList v = take(4);
            if (v.size() != 4) return usage();
            actions.append({a, [v](MacosAppState& s) {
                                return s.registerTalkProject(v[0], QStringLiteral("central"), v[1],
                                                             QStringLiteral("xiltalk-rooms"), {},
                                                             v[2], v[3]);
                            }});
        } else if (a == "--chat-dump") {
            const QStringList v = take(1);
            if (v.size() != 1) return usage();
            actions.append({a, [v](MacosAppState&) { return chatDump(v[0]); }});
        } else if (a == "--host-call") {
            QStringList v = take(3);
            if (v.size() != 3) return usage();
            if (i + 1 < args.size() && !args[i + 1].startsWith(QStringLiteral("--")))
                v << args[++i];
            actions.append({a, [v](MacosAppState&) {
                                return hostCall(v[0].toLongLong(), v[1], v[2], v.value(3));
                            }});
        } else if (const auto c = std::find_if(chatCommands().begin(), chatCommands().end(),
                                               [&a](const ChatCommand& c) {
                                                   return a == QStringLiteral("--") +
                                                                   QLatin1String(c.name);
                                               });
                   c != chatCommands().end()) {
            const QStringList v = take(c->words);
            if (v.size() != c->words) return usage();
            const ChatCommand command = *c;
            actions.append({a, [command, v](MacosAppState&) { return chatAction(command, v); }});
        } else if (a == "--exit-gateway") {
            actions.append({a, [](MacosAppState& s) { return s.setShareAsExitNode(true); }});
        } else if (a == "--shots") {
            const QStringList v = take(1);
            if (v.size() != 1) return usage();
            shotsDir = v[0];
        } else if (a == "--cloud-shots") {
            // Quits once drawn: the pages wait for other devices' answers, and a run
            // stopped in the middle would tear them down under a suspended render.
            const QStringList v = take(1);
            if (v.size() != 1) return usage();
            actions.append({a, [v](MacosAppState&) -> QCoro::Task<> {
                                auto& services = vq::app::ProgramRoot::current().services();
                                auto renderCloudShotsTask = vq::app::cloud::renderCloudShots(
                                    services.state(), services.chat(), services.daemon(), v[0]);
                                const QStringList files = co_await std::move(renderCloudShotsTask);
                                for (const QString& f : files) say(QStringLiteral("shot ") + f);
                                QCoreApplication::exit(files.isEmpty() ? 1 : 0);
                            }});
        } else if (a == "--tick-ms") {
            const QStringList v = take(1);
            bool ok = false;
            const int ms = v.value(0).toInt(&ok);
            if (!ok || ms <= 0) return usage();
            options.state.tickInterval = std::chrono::milliseconds(ms);
        } else {
            return usage();
        }
    }
    quitOnSignals(&app);
    vq::app::ProgramRoot root(std::move(options));
    std::unique_ptr<vq::home::DevicesShots> devicesShots;
    try {
        MacosAppState& state = root.services().state();
        auto& chat = vq::app::ProgramRoot::current().services().chat();
        watchFiles(&app, say);
        QObject::connect(&chat, &vq::app::ChatService::changed, &app, [&chat] {
            static QString lastChat;
            const QString now = chatSummary(chat);
            if (now == lastChat) return;
            lastChat = now;
            say(now);
        });
        // The last summary lives in the slot: the state still changes while the app's
        // core is torn down, after this function's locals are gone.
        QObject::connect(&state, &MacosAppState::changed, &app,
                         [&state, last = QString()]() mutable {
                             const QString now = summary(state);
                             if (now == last) return;
                             last = now;
                             say(now);
                         });
    } catch (const std::exception& e) {
        std::fprintf(stderr, "corvane_headless: %s\n", e.what());
        return 1;
    }
    // The devices picture's window comes where the app's window would, after the saved
    // theme is read.
    auto windows = [&devicesShots, &root, shotsDir] {
        if (shotsDir.isEmpty()) return;
        devicesShots = std::make_unique<vq::home::DevicesShots>(
            std::make_shared<vq::home::AppDevicesBackend>(
                root.services().state(), vq::app::ProgramRoot::current().services().chat()),
            shotsDir, [](const QString& path) { say(QStringLiteral("shot ") + path); });
    };
    QTimer::singleShot(0, &app, [&root, actions, windows] { runAll(root, actions, windows); });
    return app.exec();
}
