// The coordination client against a server that never stops sending: the device list's
// transfer is aborted at its cap, and the app's memory stays far below the answer's size.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <QTcpServer>
#include <QTcpSocket>

#include "core/coordinator_client.h"
#include "qt_testutil.h"
#include "util/app_time.h"

namespace {

namespace co = vq::app::coordinator;
using vq::test::qtRun;

const QByteArray kDevice = R"({"virtual_id":7,"wg_public_key":")" + QByteArray(64, 'a') +
                           R"(","candidates":[{"addr":[203,0,113,7],"port":51820}],)"
                           R"("ipv4":"100.64.0.7"})";

// Answers every request with a device list of `devices` entries (about 140 bytes each),
// written as fast as the client takes it, with or without its length announced, and
// counts what left.
class ListServer : public QObject {
  public:
    ListServer(qint64 devices, bool announce) : devices_(devices), announce_(announce) {
        server_.listen(QHostAddress::LocalHost);
        QObject::connect(&server_, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* s = server_.nextPendingConnection()) serve(s);
        });
    }
    quint16 port() const { return server_.serverPort(); }
    qint64 bodySize() const { return 12 + devices_ * (kDevice.size() + 1) - 1 + 2; }
    qint64 written = 0;  // body bytes the kernel took

  private:
    void serve(QTcpSocket* s) {
        QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
        QObject::connect(s, &QTcpSocket::readyRead, s, [this, s] {
            if (!s->readAll().contains("\r\n\r\n") || next_.contains(s)) return;
            next_[s] = 0;
            QByteArray head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
            head += announce_ ? "Content-Length: " + QByteArray::number(bodySize()) + "\r\n"
                              : QByteArray("Connection: close\r\n");
            headBytes_ = head.size() + 2;
            s->write(head + "\r\n{\"devices\":[");
            more(s);
        });
        QObject::connect(s, &QTcpSocket::bytesWritten, s, [this, s](qint64 n) {
            written += n;
            more(s);
        });
    }
    void more(QTcpSocket* s) {
        qint64& next = next_[s];
        while (s->bytesToWrite() < (1 << 20) && next < devices_) {
            QByteArray chunk;
            while (chunk.size() < (64 << 10) && next < devices_)
                chunk += (next++ ? "," : "") + kDevice;
            if (next == devices_) chunk += "]}";
            s->write(chunk);
        }
        if (next == devices_ && s->bytesToWrite() == 0 && !announce_) s->disconnectFromHost();
    }
    QTcpServer server_;
    qint64 devices_;
    bool announce_;
    qint64 headBytes_ = 0;
    QHash<QTcpSocket*, qint64> next_;
};

// Under AddressSanitizer freed blocks wait in its quarantine (256 MB) before they are
// reused, so the peak says nothing about what the client keeps: there the transfer's
// stop is checked alone.
#if defined(__SANITIZE_ADDRESS__)  // g++
#define VQ_UNDER_ASAN 1
#elif defined(__has_feature)  // clang
#if __has_feature(address_sanitizer)
#define VQ_UNDER_ASAN 1
#endif
#endif
#ifdef VQ_UNDER_ASAN
constexpr bool kPeakTellsWhatIsKept = false;
#else
constexpr bool kPeakTellsWhatIsKept = true;
#endif

long peakRssKb() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

TEST(CoordinatorAnswerCap, ThreeHundredMegabytesAreAbortedWithBoundedMemory) {
    for (bool announce : {false, true}) {
        SCOPED_TRACE(announce ? "announced length" : "no length");
        ListServer server((qint64(300) << 20) / (kDevice.size() + 1), announce);
        ASSERT_GT(server.bodySize(), qint64(299) << 20);
        qputenv("CORVANE_COORD_URL", "http://127.0.0.1:" + QByteArray::number(server.port()));
        const long before = peakRssKb();
        co::CoordinatorClient client(vq::app::AppTime::system());
        auto got = qtRun(client.fetchDevices(1));
        ASSERT_TRUE(got);
        EXPECT_FALSE(got->has_value()) << "the cut answer counts as a failed fetch";
        // The transfer stopped near the cap: beyond it, only what the kernel's buffers held.
        EXPECT_LT(server.written, co::kDevicesAnswerCap + (qint64(32) << 20));
        if (announce) {
            EXPECT_LT(server.written, qint64(8) << 20) << "stopped at the head";
        }
        if (kPeakTellsWhatIsKept) {
            EXPECT_LT(peakRssKb() - before, 100 * 1024) << "kB more at the peak";
        }
    }
    qunsetenv("CORVANE_COORD_URL");
}

TEST(CoordinatorAnswerCap, AListBelowTheCapIsReadWhole) {
    for (bool announce : {false, true}) {
        ListServer server(20'000, announce);  // about 2.8 MB
        qputenv("CORVANE_COORD_URL", "http://127.0.0.1:" + QByteArray::number(server.port()));
        co::CoordinatorClient client(vq::app::AppTime::system());
        auto got = qtRun(client.fetchDevices(1));
        ASSERT_TRUE(got && got->has_value());
        EXPECT_EQ((*got)->size(), 20'000);
    }
    qunsetenv("CORVANE_COORD_URL");
}

}  // namespace
