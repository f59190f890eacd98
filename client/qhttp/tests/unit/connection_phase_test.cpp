// A connection's phases: real clients drive connections through every legal order, and
// the moves they make are exactly the legal ones.
#include <gtest/gtest.h>

#include <QFile>
#include <QHostAddress>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpSocket>

#include <map>
#include <optional>
#include <set>
#include <vector>

#include "connection_phase.h"
#include "qhttp/server.h"
#include "qt_testutil.h"
#include "testutil.h"

namespace {

using qhttp::Exchange;
using qhttp::Phase;
using vq::test::qtWaitFor;

constexpr Phase RH = Phase::ReadingHead, HD = Phase::HeadDelivered, RB = Phase::ReadingBody,
                AN = Phase::Answering, CL = Phase::Closing, LG = Phase::Lingering, DE = Phase::Dead;
const Phase kAll[] = {RH, HD, RB, AN, CL, LG, DE};

// Every connection's phases, from its first (ReadingHead) to Dead.
class PhaseLog {
  public:
    PhaseLog() {
        qhttp::setPhaseObserver([this](const qhttp::Connection* c, Phase from, Phase to) {
            auto& open = open_[c];
            if (open.empty()) open.push_back(from);
            open.push_back(to);
            moves_.insert({from, to});
            if (to == DE) {
                done_.push_back(open);
                open_.erase(c);
            }
        });
    }
    ~PhaseLog() { qhttp::setPhaseObserver({}); }
    // The phases of the next connection that died.
    std::vector<Phase> next() {
        EXPECT_TRUE(qtWaitFor([&] { return taken_ < done_.size(); }));
        return taken_ < done_.size() ? done_[taken_++] : std::vector<Phase>{};
    }
    const std::set<std::pair<Phase, Phase>>& moves() const { return moves_; }
    // The phase a connection still alive has reached; none before its first move.
    std::optional<Phase> openPhase() const {
        if (open_.empty()) return std::nullopt;
        return open_.begin()->second.back();
    }

  private:
    std::map<const qhttp::Connection*, std::vector<Phase>> open_;
    std::vector<std::vector<Phase>> done_;
    size_t taken_ = 0;
    std::set<std::pair<Phase, Phase>> moves_;
};

std::string names(const std::vector<Phase>& phases) {
    std::string out;
    for (Phase p : phases) out += std::string(out.empty() ? "" : " > ") + qhttp::toString(p);
    return out;
}

// Everything the server sends until it closes.
QByteArray readToClose(QAbstractSocket& s) {
    QByteArray got;
    qtWaitFor([&] {
        got += s.readAll();
        return s.state() == QAbstractSocket::UnconnectedState;
    });
    return got + s.readAll();
}

class ConnectionPhases : public ::testing::Test {
  protected:
    void SetUp() override {
        server.setHandler([](Exchange* e) {
            const QString path = e->path();
            if (path == "/ok") {
                e->respond(200, "ok");
            } else if (path == "/take") {
                QObject::connect(e, &Exchange::bodyEnded, e,
                                 [e] { e->respond(200, e->readBody()); });
                e->acceptBody();
            } else if (path == "/refuse") {
                e->respond(413, "too big");
            } else if (path == "/hold" || path == "/ignore") {
                // Nothing yet: the client goes first.
            } else if (path == "/slow") {
                e->acceptBody();  // read, never answered: the client leaves
            }
        });
        ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    }
    bool connect(QTcpSocket& s) {
        s.connectToHost(QHostAddress::LocalHost, server.serverPort());
        return qtWaitFor([&] { return s.state() == QAbstractSocket::ConnectedState; });
    }

    PhaseLog log;
    qhttp::Server server;
};

TEST_F(ConnectionPhases, RealClientsWalkEveryLegalOrder) {
    struct Case {
        const char* what;
        QByteArray send;
        // What the client does once it sent: read until the server closes, wait for
        // `answers` answers and close, or leave at once.
        enum { ReadToClose, ReadThenClose, Leave } then;
        int answers;
        std::vector<Phase> phases;
    };
    const Case cases[] = {
        {"two requests kept alive, then the client closes",
         "GET /ok HTTP/1.1\r\nHost: x\r\n\r\nGET /ok HTTP/1.1\r\nHost: x\r\n\r\n",
         Case::ReadThenClose,
         2,
         {RH, HD, RB, AN, RH, HD, RB, AN, RH, DE}},
        {"a body taken and answered, the connection closing after it",
         "PUT /take HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello",
         Case::ReadToClose,
         1,
         {RH, HD, RB, AN, CL, LG, DE}},
        {"an upload refused on its head, its body never read",
         "PUT /refuse HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\nabc",
         Case::ReadToClose,
         1,
         {RH, HD, CL, LG, DE}},
        {"a head that does not parse",
         "NOT HTTP AT ALL\r\n\r\n",
         Case::ReadToClose,
         1,
         {RH, CL, LG, DE}},
        {"a chunk size that does not parse",
         "PUT /take HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
         Case::ReadToClose,
         1,
         {RH, HD, RB, CL, LG, DE}},
        {"the client leaves a long poll",
         "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n",
         Case::Leave,
         0,
         {RH, HD, RB, AN, DE}},
        {"the client leaves an upload nobody took",
         "PUT /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nab",
         Case::Leave,
         0,
         {RH, HD, DE}},
        {"the client leaves in the middle of its body",
         "PUT /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nab",
         Case::Leave,
         0,
         {RH, HD, RB, DE}},
        {"a client that never sends", "", Case::Leave, 0, {RH, DE}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QTcpSocket s;
        ASSERT_TRUE(connect(s));
        if (!c.send.isEmpty()) s.write(c.send);
        if (c.then == Case::ReadToClose) {
            const QByteArray got = readToClose(s);
            EXPECT_TRUE(got.startsWith("HTTP/1.1 ")) << got.toStdString();
        } else if (c.then == Case::ReadThenClose) {
            QByteArray got;
            ASSERT_TRUE(qtWaitFor([&] {
                got += s.readAll();
                return got.count("HTTP/1.1 200") == c.answers;
            }));
            s.disconnectFromHost();
        } else {
            // The server has taken in what was sent (it reached the phase before the
            // end), then the client leaves.
            const Phase before = c.phases[c.phases.size() - 2];
            ASSERT_TRUE(qtWaitFor([&] {
                return before == RH ? server.connectionCount() == 1 : log.openPhase() == before;
            }));
            s.abort();
        }
        const auto phases = log.next();
        EXPECT_EQ(names(phases), names(c.phases));
    }

    // Over TLS our side closes at once: there is no lingering. (Answered inside the
    // handler's first call, the bodyless request closes before its end was read.)
    vq::test::TempDir tmp;
    const QString key = QString::fromStdString((tmp / "k.pem").string());
    const QString cert = QString::fromStdString((tmp / "c.pem").string());
    auto gen = vq::test::qtRunProcess(
        "openssl",
        {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-subj", "/CN=127.0.0.1", "-days", "1", "-keyout", key, "-out", cert});
    ASSERT_EQ(gen.code, 0) << gen.err.toStdString();
    QFile kf(key), cf(cert);
    ASSERT_TRUE(kf.open(QIODevice::ReadOnly) && cf.open(QIODevice::ReadOnly));
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificate(QSslCertificate(cf.readAll()));
    tls.setPrivateKey(QSslKey(kf.readAll(), QSsl::Ec));
    qhttp::Server secure;
    secure.setTlsConfiguration(tls);
    secure.setHandler([](Exchange* e) { e->respond(200, "secure"); });
    ASSERT_TRUE(secure.listen(QHostAddress::LocalHost, 0));
    QSslSocket s;
    s.setPeerVerifyMode(QSslSocket::VerifyNone);
    s.connectToHostEncrypted("127.0.0.1", secure.serverPort());
    ASSERT_TRUE(qtWaitFor([&] { return s.isEncrypted(); }));
    s.write("GET /tls HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(readToClose(s).endsWith("secure"));
    EXPECT_EQ(names(log.next()), names({RH, HD, RB, CL, DE}));

    // Between them the clients made every legal move and nothing else.
    std::set<std::pair<Phase, Phase>> legal;
    for (Phase from : kAll)
        for (Phase to : kAll)
            if (qhttp::legalMove(from, to)) legal.insert({from, to});
    EXPECT_EQ(log.moves(), legal);
}

TEST(ConnectionPhase, IllegalMovesAreRefused) {
    struct Case {
        Phase from, to;
    };
    // Backwards, skipping ahead, and out of the end.
    const Case refused[] = {{RH, RB}, {RH, AN}, {RH, LG}, {HD, AN}, {HD, RH}, {RB, RH},
                            {RB, HD}, {AN, HD}, {AN, LG}, {CL, RH}, {CL, AN}, {LG, CL},
                            {DE, RH}, {DE, DE}, {RH, RH}, {AN, AN}};
    for (const auto& c : refused)
        EXPECT_FALSE(qhttp::legalMove(c.from, c.to))
            << qhttp::toString(c.from) << " > " << qhttp::toString(c.to);
    for (Phase p : kAll) {
        if (p != DE) {
            EXPECT_TRUE(qhttp::legalMove(p, DE)) << qhttp::toString(p);
        }
    }
}

}  // namespace
