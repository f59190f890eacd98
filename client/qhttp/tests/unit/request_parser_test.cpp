// Request parsing without sockets: heads, bodies, pipelining, limits and refusals.
#include <gtest/gtest.h>

#include "qhttp/request_parser.h"

namespace {

using qhttp::Limits;
using qhttp::RequestParser;
using State = RequestParser::State;

struct Parsed {
    QList<qhttp::RequestHead> heads;
    QList<QByteArray> bodies;
    int error = 0;
};

// Feeds `wire` in pieces of `step` bytes (0: all at once), accepting every body.
Parsed parseAll(const QByteArray& wire, qsizetype step, const Limits& limits = {}) {
    RequestParser p(limits);
    Parsed out;
    QByteArray pending = wire;
    QByteArray body;
    qsizetype fed = 0;  // bytes handed to the parser so far (the rest waits)
    QByteArray buf;
    auto more = [&] {
        qsizetype n = step == 0 ? pending.size() - fed : qMin(step, pending.size() - fed);
        buf += pending.mid(fed, n);
        fed += n;
        return n > 0;
    };
    for (int guard = 0; guard < 100000; ++guard) {
        switch (p.state()) {
            case State::Failed:
                out.error = p.errorStatus();
                return out;
            case State::HeadReady:
                out.heads.append(p.head());
                p.continueBody();
                continue;
            case State::Done:
                out.bodies.append(body);
                body.clear();
                p.nextMessage();
                continue;
            default:
                break;
        }
        if (buf.isEmpty() && !more()) return out;
        qsizetype used = p.feed(buf.constData(), buf.size(), &body);
        buf.remove(0, used);
        if (used == 0 && p.state() != State::HeadReady && p.state() != State::Done &&
            p.state() != State::Failed && !more())
            return out;
    }
    return out;
}

TEST(RequestParser, SameResultWhateverTheSplit) {
    const QByteArray wire =
        "PUT /a%20b/%ED%95%9C?x=1&y=%2F HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n"
        "X-Two: 2\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"
        "PROPFIND /dav/ HTTP/1.1\r\nHost: h\r\nDepth: 1\r\nContent-Length: 3\r\n\r\nabc"
        "GET / HTTP/1.0\r\n\r\n";
    for (qsizetype step : {0, 1, 2, 7, 64}) {
        SCOPED_TRACE(step);
        Parsed r = parseAll(wire, step);
        ASSERT_EQ(r.error, 0);
        ASSERT_EQ(r.heads.size(), 3);
        ASSERT_EQ(r.bodies.size(), 3);
        EXPECT_EQ(r.heads[0].method, "PUT");
        EXPECT_EQ(r.heads[0].path, QString::fromUtf8("/a b/\xED\x95\x9C"));
        EXPECT_EQ(r.heads[0].query, "x=1&y=%2F");
        EXPECT_TRUE(r.heads[0].chunked);
        EXPECT_FALSE(r.heads[0].contentLength.has_value());
        EXPECT_EQ(r.heads[0].header("x-two"), "2");
        EXPECT_EQ(r.bodies[0], "hello world");
        EXPECT_EQ(r.heads[1].method, "PROPFIND");
        EXPECT_EQ(r.heads[1].contentLength, 3u);
        EXPECT_EQ(r.bodies[1], "abc");
        EXPECT_EQ(r.heads[2].versionMinor, 0);
        EXPECT_FALSE(r.heads[2].keepAlive);
        EXPECT_TRUE(r.heads[1].keepAlive);
    }
}

TEST(RequestParser, ExpectContinueAndAbsoluteTarget) {
    Parsed r = parseAll(
        "POST http://example.test/up?a=b HTTP/1.1\r\nHost: example.test\r\nExpect: 100-Continue\r\n"
        "Content-Length: 0\r\n\r\n",
        0);
    ASSERT_EQ(r.heads.size(), 1);
    EXPECT_TRUE(r.heads[0].expectContinue);
    EXPECT_EQ(r.heads[0].path, "/up");
    EXPECT_EQ(r.heads[0].query, "a=b");
    EXPECT_FALSE(r.heads[0].hasBody());
}

TEST(RequestParser, Refusals) {
    Limits small;
    small.maxRequestLine = 64;
    small.maxHeaders = 3;
    small.maxHeaderBytes = 100;
    struct Case {
        const char* name;
        QByteArray wire;
        int status;
    };
    const QByteArray many = "GET / HTTP/1.1\r\nHost: h\r\nB: 2\r\nC: 3\r\nD: 4\r\n\r\n";
    const Case cases[] = {
        {"long request line", "GET /" + QByteArray(100, 'a') + " HTTP/1.1\r\n\r\n", 414},
        {"too many headers", many, 431},
        {"header bytes", "GET / HTTP/1.1\r\nHost: h\r\nX: " + QByteArray(200, 'v') + "\r\n\r\n",
         431},
        {"length and chunked",
         "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
         400},
        {"bad utf-8 path", "GET /%FF%FE HTTP/1.1\r\nHost: h\r\n\r\n", 400},
        {"nul in path", "GET /a%00b HTTP/1.1\r\nHost: h\r\n\r\n", 400},
        {"upgrade", "GET / HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n",
         501},
        {"connect", "CONNECT h:443 HTTP/1.1\r\nHost: h:443\r\n\r\n", 501},
        {"garbage", "\x01\x02 / HTTP/1.1\r\n\r\n", 501},
        {"bad version", "GET / HTTP/x.1\r\n\r\n", 400},
        {"bad chunk", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
         400},
        {"blank before a colon", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length : 3\r\n\r\nabc",
         400},
        {"unknown coding", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
        {"vertical tab before a coding",
         "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding:\x0b"
         "chunked\r\n\r\n0\r\n\r\n",
         400},
        {"form feed before a coding",
         "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding:\x0c"
         "chunked\r\n\r\n0\r\n\r\n",
         400},
        {"nul in a value", "GET / HTTP/1.1\r\nHost: h\r\nX: a" + QByteArray(1, '\0') + "b\r\n\r\n",
         400},
        {"control character in the host", "GET / HTTP/1.1\r\nHost: h\x01\r\n\r\n", 400},
        {"no host", "GET / HTTP/1.1\r\n\r\n", 400},
        {"no host, absolute target", "GET http://h/ HTTP/1.1\r\n\r\n", 400},
        {"two hosts", "GET / HTTP/1.1\r\nHost: h\r\nHOST: h\r\n\r\n", 400},
        {"two hosts in HTTP/1.0", "GET / HTTP/1.0\r\nHost: h\r\nHost: i\r\n\r\n", 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parseAll(c.wire, 0, small).error, c.status);
        EXPECT_EQ(parseAll(c.wire, 1, small).error, c.status);
    }
    // The same header count inside the limits is fine.
    Limits roomy;
    EXPECT_EQ(parseAll(many, 0, roomy).error, 0);
}

}  // namespace
