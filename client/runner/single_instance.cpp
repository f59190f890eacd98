#include "single_instance.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QStringDecoder>
#include <QTimer>

namespace vq::runner {
namespace {

constexpr int kConnectMs = 2000;
constexpr int kAnswerMs = 5000;
constexpr int kServeMs = 5000;
// An accept that failed for want of descriptors (or worse) is tried again after this
// pause; the caller stays queued meanwhile.
constexpr int kAcceptPauseMs = 200;

QString errnoText() {
    return QString::fromLocal8Bit(std::strerror(errno));
}

}  // namespace

QByteArray encodeInstanceMessage(const InstanceMessage& message) {
    if (message.kind == InstanceMessage::Kind::reopen) return QByteArrayLiteral("reopen\n");
    return QByteArrayLiteral("open ") + message.link.toUtf8() + '\n';
}

InstanceMessageReader::State InstanceMessageReader::feed(const QByteArray& bytes) {
    if (state_ != State::needMore) return state_;
    const qsizetype room = kMaxLine + 1 - buffer_.size();
    buffer_.append(bytes.left(room));
    const qsizetype end = buffer_.indexOf('\n');
    if (end < 0) {
        if (buffer_.size() > kMaxLine) state_ = State::bad;
        return state_;
    }
    return state_ = finish(buffer_.left(end));
}

InstanceMessageReader::State InstanceMessageReader::finish(const QByteArray& line) {
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = utf8.decode(line);
    if (utf8.hasError()) return State::bad;
    for (QChar c : text)
        if (c.category() == QChar::Other_Control || c == QChar::LineSeparator ||
            c == QChar::ParagraphSeparator)
            return State::bad;
    if (text == u"reopen") {
        message_ = InstanceMessage{};
        return State::done;
    }
    if (text.startsWith(u"open ") && text.size() > 5) {
        message_ = InstanceMessage{InstanceMessage::Kind::link, text.mid(5)};
        return State::done;
    }
    return State::bad;
}

bool privateSocketFolder(const QString& path, QString* error) {
    const QByteArray native = QFile::encodeName(path);
    auto fail = [&](const QString& why) {
        if (error) *error = path + QStringLiteral(": ") + why;
        return false;
    };
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
        return fail(QString::fromLocal8Bit(std::strerror(errno)));
    // Whatever is there now may be another user's: it is judged by what it is, not by
    // who is expected to have made it.
    struct stat st {};
    if (::lstat(native.constData(), &st) != 0)
        return fail(QString::fromLocal8Bit(std::strerror(errno)));
    if (!S_ISDIR(st.st_mode)) return fail(QStringLiteral("not a folder"));
    if (st.st_uid != ::getuid())
        return fail(QStringLiteral("belongs to uid %1, not to this user").arg(st.st_uid));
    if ((st.st_mode & 07777) != 0700 && ::chmod(native.constData(), 0700) != 0)
        return fail(QString::fromLocal8Bit(std::strerror(errno)));
    return true;
}

QString instanceSocketName(QString* error) {
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QDir(runtime).exists())
        return QDir(runtime).filePath(QStringLiteral("corvane.sock"));
    // Not the shared temporary directory: whoever made a folder there first would decide
    // where later launches look.
    const QString cache = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    if (cache.isEmpty() || !QDir().mkpath(cache)) {
        if (error) *error = QStringLiteral("no cache folder of this user");
        return {};
    }
    const QString folder = QDir(cache).filePath(QStringLiteral("corvane-instance"));
    if (!privateSocketFolder(folder, error)) return {};
    return QDir(folder).filePath(QStringLiteral("corvane.sock"));
}

long long peerUid(qintptr descriptor) {
    struct ucred cred {};
    socklen_t len = sizeof cred;
    if (::getsockopt(int(descriptor), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return -1;
    return cred.uid;
}

SingleInstance::SingleInstance(const QString& socketName, QObject* parent)
    : QObject(parent), name_(socketName) {}

SingleInstance::~SingleInstance() {
    if (listener_ < 0) return;
    ::close(listener_);
    ::unlink(QFile::encodeName(name_).constData());
}

SingleInstance::Role SingleInstance::claim(const InstanceMessage& message, QString* error) {
    if (name_.isEmpty()) {
        if (error)
            *error = QStringLiteral("no private folder of this user for the instance socket");
        return Role::failed;
    }
    // Twice: a copy starting at the same moment may win the socket between our attempt
    // to reach a running copy and our attempt to listen.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto forwarded = forward(message, error);
        if (forwarded) return *forwarded ? Role::forwarded : Role::failed;
        if (listen(error)) return Role::primary;
    }
    return Role::failed;
}

// True: taken; false: a listener answered wrongly; none: nobody listens.
std::optional<bool> SingleInstance::forward(const InstanceMessage& message, QString* error) {
    QLocalSocket socket;
    socket.connectToServer(name_);
    if (!socket.waitForConnected(kConnectMs)) return std::nullopt;
    if (peerUid(socket.socketDescriptor()) != ::getuid()) {
        if (error) *error = QStringLiteral("the socket %1 belongs to another user").arg(name_);
        return false;
    }
    socket.write(encodeInstanceMessage(message));
    QByteArray answer;
    while (!answer.contains('\n') && socket.waitForReadyRead(kAnswerMs)) answer += socket.readAll();
    if (answer.startsWith("ok\n")) return true;
    if (error) *error = QStringLiteral("the running copy did not answer");
    return false;
}

// The socket is listened on and accepted here rather than through QLocalServer, which
// closes for good (and removes the socket) after one accept that failed; here accepting
// pauses instead, and a caller that came meanwhile is served afterwards.
bool SingleInstance::listen(QString* error) {
    auto fail = [&](const QString& why) {
        if (error) *error = name_ + QStringLiteral(": ") + why;
        return false;
    };
    const QByteArray path = QFile::encodeName(name_);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (size_t(path.size()) >= sizeof addr.sun_path) return fail(QStringLiteral("name too long"));
    std::memcpy(addr.sun_path, path.constData(), size_t(path.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return fail(errnoText());
    // Nobody answered on it, so whatever is there is left over from a crashed copy.
    ::unlink(path.constData());
    // The socket is the user's alone before anyone can connect to it.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::chmod(path.constData(), 0600) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        const QString why = errnoText();
        ::close(fd);
        return fail(why);
    }
    listener_ = fd;
    incoming_ = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(incoming_, &QSocketNotifier::activated, this, &SingleInstance::accept);
    return true;
}

void SingleInstance::accept() {
    for (;;) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            // Out of descriptors (or worse): the caller waits in the queue until the pause
            // is over, and the socket keeps listening.
            incoming_->setEnabled(false);
            QTimer::singleShot(kAcceptPauseMs, incoming_, [n = incoming_] { n->setEnabled(true); });
            return;
        }
        if (peerUid(fd) != ::getuid()) {
            ::close(fd);
            continue;
        }
        auto* socket = new QLocalSocket(this);
        if (!socket->setSocketDescriptor(fd)) {
            delete socket;
            ::close(fd);
            continue;
        }
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        serve(socket);
    }
}

void SingleInstance::serve(QLocalSocket* socket) {
    auto reader = std::make_shared<InstanceMessageReader>();
    auto* limit = new QTimer(socket);
    limit->setSingleShot(true);
    connect(limit, &QTimer::timeout, socket, &QLocalSocket::abort);
    limit->start(kServeMs);
    auto read = [this, socket, reader, limit] {
        const auto state = reader->feed(socket->readAll());
        if (state == InstanceMessageReader::State::needMore) return;
        limit->stop();
        if (state == InstanceMessageReader::State::bad) {
            socket->abort();
            return;
        }
        socket->write("ok\n");
        socket->disconnectFromServer();
        emit messageReceived(*reader->message());
    };
    connect(socket, &QLocalSocket::readyRead, this, read);
    if (socket->bytesAvailable() > 0) read();
}

}  // namespace vq::runner
