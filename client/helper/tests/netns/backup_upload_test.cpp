// The uploader against a raw HTTP fixture on port 9800 of this test's private network
// namespace: every request is recorded as it arrives and answered as the test says,
// at once or as a slow target would (one byte at a time, never, not reading a body, or
// reading it at a set rate).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "backup/engine.h"
#include "backup/upload.h"
#include "testutil.h"

using namespace vq;
using namespace vq::backup;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

struct Request {
    int connection = 0;
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    std::string header(std::string_view name) const {
        for (const auto& [k, v] : headers)
            if (strcasecmp(k.c_str(), std::string(name).c_str()) == 0) return v;
        return "<none>";
    }
};

class DavFixture {
  public:
    // The raw answer to a request; empty closes the connection without one.
    using Answer = std::function<std::string(const Request&)>;

    // `on_put_head` runs once the head of a PUT has arrived, before its body is read.
    DavFixture(const char* address, Answer answer, std::function<void()> on_put_head = {})
        : answer_(std::move(answer)), on_put_head_(std::move(on_put_head)) {
        bool v6 = std::string_view(address).find(':') != std::string_view::npos;
        listen_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_storage ss{};
        socklen_t len;
        if (v6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
            a->sin6_family = AF_INET6;
            a->sin6_port = htons(kWebDavPort);
            ::inet_pton(AF_INET6, address, &a->sin6_addr);
            len = sizeof *a;
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&ss);
            a->sin_family = AF_INET;
            a->sin_port = htons(kWebDavPort);
            ::inet_pton(AF_INET, address, &a->sin_addr);
            len = sizeof *a;
        }
        EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&ss), len), 0);
        EXPECT_EQ(::listen(listen_, 16), 0);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~DavFixture() {
        stop_ = true;
        acceptor_.join();
        {
            std::lock_guard lk(mu_);
            for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
        }
        for (auto& t : workers_) t.join();
        ::close(listen_);
    }

    std::vector<Request> requests() {
        std::lock_guard lk(mu_);
        return requests_;
    }
    // From now on every connection is closed right after its answer, unannounced, as a
    // server does with connections it keeps no longer.
    void hang_up_after_answers() { hang_up_ = true; }

    // How a slow target treats the requests of one method.
    enum class Slow {
        trickle,      // the answer goes out one byte every 100 ms
        silent,       // the request is read and never answered
        unread_body,  // the head is read, the body never (nor anything after it)
        early_close,  // answered after a part of the body, the connection closed on the rest
    };
    void slow(const std::string& method, Slow how) {
        std::lock_guard lk(mu_);
        slow_[method] = how;
    }
    // From now on request bodies are read at most this fast, a tenth each 100 ms, as a
    // slow link brings them.
    void read_bodies_at(size_t bytes_per_second) { body_rate_ = bytes_per_second; }

    // Requests whose head has arrived, their bodies read or not.
    int heads(const std::string& method) {
        std::lock_guard lk(mu_);
        return heads_[method];
    }

    std::vector<Request> with_method(const std::string& m) {
        std::vector<Request> out;
        for (auto& r : requests())
            if (r.method == m) out.push_back(r);
        return out;
    }

  private:
    void accept_loop() {
        int n = 0;
        while (!stop_) {
            pollfd p{listen_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::lock_guard lk(mu_);
            open_.push_back(fd);
            workers_.emplace_back([this, fd, id = ++n] {
                serve(fd, id);
                // Closed, not only shut down: data that still arrives is refused, as a
                // server that let the connection go refuses it.
                std::lock_guard g(mu_);
                std::erase(open_, fd);
                ::close(fd);
            });
        }
    }

    void serve(int fd, int id) {
        std::string buf;
        std::vector<char> chunk(1 << 20);
        auto fill = [&](bool body) {
            size_t want = chunk.size();
            if (size_t rate = body_rate_; rate > 0 && body) {
                std::this_thread::sleep_for(100ms);
                want = std::clamp<size_t>(rate / 10, 1, chunk.size());
            }
            ssize_t n = ::recv(fd, chunk.data(), want, 0);
            if (n <= 0) return false;
            buf.append(chunk.data(), size_t(n));
            return true;
        };
        for (;;) {
            size_t end;
            while ((end = buf.find("\r\n\r\n")) == std::string::npos)
                if (!fill(false)) return;
            Request req;
            req.connection = id;
            std::string head = buf.substr(0, end);
            buf.erase(0, end + 4);
            size_t eol = head.find("\r\n");
            std::string first = head.substr(0, eol);
            req.method = first.substr(0, first.find(' '));
            req.target = first.substr(first.find(' ') + 1);
            req.target = req.target.substr(0, req.target.rfind(' '));
            while (eol != std::string::npos) {
                size_t next = head.find("\r\n", eol + 2);
                std::string line = head.substr(eol + 2, next - eol - 2);
                size_t colon = line.find(':');
                req.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
                eol = next;
            }
            if (req.method == "PUT" && on_put_head_) on_put_head_();
            {
                std::lock_guard lk(mu_);
                ++heads_[req.method];
            }
            const std::optional<Slow> how = slow_for(req.method);
            if (how == Slow::unread_body) {
                record(std::move(req));
                return park();
            }
            if (how == Slow::early_close) {
                // The client is in the middle of sending when the reset comes.
                while (buf.size() < (4u << 20))
                    if (!fill(true)) break;
                const std::string answer = answer_(req);
                record(std::move(req));
                // As rclone's server ends such a request: its side shut, a moment's
                // grace, then closed with the rest unread (the client gets a reset).
                ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
                ::shutdown(fd, SHUT_WR);
                std::this_thread::sleep_for(200ms);
                return;
            }
            size_t want = 0;
            if (req.header("Content-Length") != "<none>")
                want = std::stoul(req.header("Content-Length"));
            while (buf.size() < want)
                if (!fill(true)) {
                    record(std::move(req));  // a body cut short
                    return;
                }
            req.body = buf.substr(0, want);
            buf.erase(0, want);
            std::string answer = answer_(req);
            // An HTTP/1.0 answer without a length ends with the connection.
            bool close = req.header("Connection") == "close" || answer.empty() || hang_up_ ||
                         answer.starts_with("HTTP/1.0");
            record(std::move(req));
            if (how == Slow::silent) return park();
            if (how == Slow::trickle) {
                for (char c : answer) {
                    if (stop_ || ::send(fd, &c, 1, MSG_NOSIGNAL) != 1) return;
                    std::this_thread::sleep_for(100ms);
                }
            } else if (!answer.empty()) {
                ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
            }
            if (close) {
                ::shutdown(fd, SHUT_RDWR);
                return;
            }
        }
    }
    void record(Request r) {
        std::lock_guard lk(mu_);
        requests_.push_back(std::move(r));
    }
    std::optional<Slow> slow_for(const std::string& method) {
        std::lock_guard lk(mu_);
        auto it = slow_.find(method);
        return it == slow_.end() ? std::nullopt : std::optional<Slow>(it->second);
    }
    // Holds the connection open, unread and unanswered, until the fixture goes.
    void park() {
        while (!stop_) std::this_thread::sleep_for(10ms);
    }

    Answer answer_;
    std::function<void()> on_put_head_;
    int listen_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<bool> hang_up_{false};
    std::atomic<size_t> body_rate_{0};
    std::thread acceptor_;
    std::mutex mu_;
    std::vector<int> open_;
    std::vector<std::thread> workers_;
    std::vector<Request> requests_;
    std::map<std::string, Slow> slow_;
    std::map<std::string, int> heads_;
};

std::string status(int code) {
    return "HTTP/1.1 " + std::to_string(code) + " X\r\nContent-Length: 0\r\n\r\n";
}

// MKCOL answered `mkcol`, PUT answered `put`.
DavFixture::Answer answers(int mkcol, int put) {
    return [=](const Request& r) { return status(r.method == "MKCOL" ? mkcol : put); };
}

struct Upload : ::testing::Test {
    test::TempDir tmp;
    UploadTarget target{"127.0.0.1", "S", "Mac/", kWebDavPort};

    scan::PendingFile file(const std::string& rel, std::string_view content) {
        fs::path p = tmp / "src" / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
        return {p, rel, content.size(), 1};
    }
};

}  // namespace

TEST_F(Upload, FoldersThenPutWithTheExpectedRequests) {
    DavFixture dav("127.0.0.1", answers(405, 201));
    Uploader up(target);
    auto r = up.upload("Docs: 2024?", file("a b/f+1.txt", "hello"));
    ASSERT_TRUE(r) << r.error().display();
    auto mk = dav.with_method("MKCOL");
    ASSERT_EQ(mk.size(), 4u);
    const char* dirs[] = {"/S", "/S/Mac", "/S/Mac/Docs_%202024_", "/S/Mac/Docs_%202024_/a%20b"};
    for (size_t i = 0; i < mk.size(); ++i) {
        EXPECT_EQ(mk[i].target, dirs[i]);
        EXPECT_EQ(mk[i].header("Host"), "127.0.0.1:9800");
        EXPECT_EQ(mk[i].header("Content-Length"), "0");
        EXPECT_EQ(mk[i].header("Connection"), "close");
        EXPECT_EQ(mk[i].connection, int(i) + 1);  // a connection of its own each
    }
    auto put = dav.with_method("PUT");
    ASSERT_EQ(put.size(), 1u);
    EXPECT_EQ(put[0].target, "/S/Mac/Docs_%202024_/a%20b/f%2B1.txt");
    EXPECT_EQ(put[0].header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(put[0].header("Content-Length"), "5");
    EXPECT_EQ(put[0].header("Expect"), "<none>");
    EXPECT_EQ(put[0].body, "hello");
    EXPECT_EQ(up.created_dirs().size(), 4u);
    EXPECT_TRUE(up.created_dirs().contains("S/Mac/Docs_ 2024_/a b"));
}

TEST_F(Upload, SecondFileInTheSameFolderSendsNoMkcolAndReusesThePutConnection) {
    DavFixture dav("127.0.0.1", answers(201, 204));
    Uploader up(target);
    ASSERT_TRUE(up.upload("R", file("d/one.txt", "1")));
    ASSERT_TRUE(up.upload("R", file("d/two.txt", "22")));
    EXPECT_EQ(dav.with_method("MKCOL").size(), 4u);
    auto put = dav.with_method("PUT");
    ASSERT_EQ(put.size(), 2u);
    EXPECT_EQ(put[0].connection, put[1].connection);
}

TEST_F(Upload, MkcolAnswers) {
    struct Case {
        std::string answer;
        std::string display;  // empty: success
    } cases[] = {
        {"HTTP/1.1 200 OK\r\n\r\n", ""},
        {"HTTP/1.1 201 Created\r\n\r\n", ""},
        {"HTTP/1.1 405 Method Not Allowed\r\n\r\n", ""},
        {"HTTP/1.1 409 Conflict\r\n\r\n", "대상이 거절함(HTTP 409)"},
        {"HTTP/1.0 500\n", "대상이 거절함(HTTP 500)"},
        {"", "전송 실패: 응답을 읽지 못함: "},
        {"\r\n", "전송 실패: 응답을 읽지 못함: "},
        {"  HELLO  \r\n", "전송 실패: 응답을 읽지 못함: HELLO"},
        {"HTTP/1.1 70000 Big\r\n", "전송 실패: 응답을 읽지 못함: HTTP/1.1 70000 Big"},
        {"HTTP/1.1 \xC3\x28 x\r\n", "전송 실패: stream did not contain valid UTF-8"},
    };
    for (const auto& c : cases) {
        DavFixture dav("127.0.0.1", [&](const Request& r) {
            return r.method == "MKCOL" ? c.answer : status(201);
        });
        Uploader up(target);
        auto r = up.upload("R", file("f.txt", "x"));
        if (c.display.empty()) {
            EXPECT_TRUE(r) << c.answer;
            EXPECT_EQ(dav.with_method("PUT").size(), 1u);
            continue;
        }
        ASSERT_FALSE(r) << c.answer;
        EXPECT_EQ(r.error().display(), c.display);
        // The first failing folder ends the upload: nothing further is asked or sent.
        EXPECT_EQ(dav.with_method("MKCOL").size(), 1u) << c.answer;
        EXPECT_TRUE(dav.with_method("PUT").empty()) << c.answer;
        EXPECT_TRUE(up.created_dirs().empty());
    }
}

TEST_F(Upload, PutAnswers) {
    for (int code : {200, 201, 204, 202, 404, 507}) {
        DavFixture dav("127.0.0.1", answers(201, code));
        Uploader up(target);
        auto r = up.upload("R", file("f.txt", "x"));
        if (code == 200 || code == 201 || code == 204) {
            EXPECT_TRUE(r) << code;
        } else {
            ASSERT_FALSE(r) << code;
            EXPECT_EQ(r.error().kind(), UploadError::Kind::Rejected);
            EXPECT_EQ(r.error().status(), code);
        }
    }
}

TEST_F(Upload, PutAnswerFormsAndTheKeptConnection) {
    // Each answer is read to its end, so the next request finds the connection clean,
    // or, where the answer ends with the connection, a new one.
    struct Case {
        const char* name;
        std::string answer;
        bool ok;
        bool kept;
    } cases[] = {
        {"empty body", "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n", true, true},
        {"body by length", "HTTP/1.1 201 Created\r\nContent-Length: 7\r\n\r\nCreated", true, true},
        {"chunked body",
         "HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n"
         "a\r\n0123456789\r\n0\r\nX-Trailer: 1\r\n\r\n",
         true, true},
        {"interim answer first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n",
         true, true},
        {"no length, to the end", "HTTP/1.0 200 OK\r\n\r\nstored", true, false},
        {"closing", "HTTP/1.1 201 Created\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", true,
         false},
        {"refusal with a body",
         "HTTP/1.1 507 Insufficient Storage\r\nContent-Length: 4\r\n\r\nfull", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DavFixture dav("127.0.0.1", [&](const Request& r) {
            return r.method == "MKCOL" ? status(201) : c.answer;
        });
        Uploader up(target);
        auto first = up.upload("R", file("d/one.txt", "1"));
        auto second = up.upload("R", file("d/two.txt", "22"));
        EXPECT_EQ(bool(first), c.ok);
        EXPECT_EQ(bool(second), c.ok);
        if (!c.ok && !second) {
            EXPECT_EQ(second.error().display(), "대상이 거절함(HTTP 507)");
        }
        auto put = dav.with_method("PUT");
        ASSERT_EQ(put.size(), 2u);
        EXPECT_EQ(put[1].body, "22");
        EXPECT_EQ(put[0].connection == put[1].connection, c.kept);
    }
}

TEST_F(Upload, ConnectionTheServerDroppedIsReplacedOnce) {
    std::atomic<bool> answer_puts{true};
    DavFixture dav("127.0.0.1", [&](const Request& r) {
        if (r.method == "MKCOL") return status(201);
        return answer_puts ? status(201) : std::string();
    });
    Uploader up(target);
    ASSERT_TRUE(up.upload("R", file("d/one.txt", "1")));

    // The server takes the next request on the kept connection and hangs up without an
    // answer: tried once more on a new connection, then given up.
    answer_puts = false;
    auto r = up.upload("R", file("d/two.txt", "2"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), UploadError::Kind::Transfer);
    auto put = dav.with_method("PUT");
    ASSERT_EQ(put.size(), 3u);
    EXPECT_EQ(put[0].connection, put[1].connection);
    EXPECT_NE(put[1].connection, put[2].connection);
    EXPECT_EQ(put[2].body, "2");

    // A server that lets kept connections go without a word after each answer: every
    // PUT still arrives whole, on a connection of its own.
    answer_puts = true;
    dav.hang_up_after_answers();
    ASSERT_TRUE(up.upload("R", file("d/three.txt", "3")));
    r = up.upload("R", file("d/four.txt", std::string(300000, 't')));
    ASSERT_TRUE(r) << r.error().display();
    put = dav.with_method("PUT");
    ASSERT_EQ(put.size(), 5u);
    EXPECT_NE(put[3].connection, put[4].connection);
    EXPECT_EQ(put[4].body.size(), 300000u);
}

TEST_F(Upload, UnreadableAnswerIsATransferFailure) {
    for (std::string answer :
         {"HELLO\r\n\r\n", "HTTP/1.1 201 Created\r\nContent-Length: x\r\n\r\n"}) {
        DavFixture dav("127.0.0.1", [&](const Request& r) {
            return r.method == "MKCOL" ? status(201) : answer;
        });
        Uploader up(target);
        auto r = up.upload("R", file("f.txt", "x"));
        ASSERT_FALSE(r) << answer;
        EXPECT_EQ(r.error().kind(), UploadError::Kind::Transfer) << answer;
    }
}

TEST_F(Upload, Ipv6HostIsBracketed) {
    DavFixture dav("::1", answers(201, 201));
    Uploader up(UploadTarget{"::1", "S", "D", kWebDavPort});
    ASSERT_TRUE(up.upload("R", file("f.txt", "x")));
    for (const auto& r : dav.requests()) EXPECT_EQ(r.header("Host"), "[::1]:9800") << r.method;
}

TEST_F(Upload, NoServerIsATransferFailure) {
    Uploader up(target);
    auto r = up.upload("R", file("f.txt", "x"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), UploadError::Kind::Transfer);
    EXPECT_EQ(r.error().display(), "전송 실패: Connection refused (os error 111)");
}

TEST_F(Upload, SourceChecksBeforeAnyByteIsSent) {
    DavFixture dav("127.0.0.1", answers(201, 201));
    Uploader up(target);
    auto grown = file("grown.txt", "0123456789");
    grown.size = 5;  // what the scan saw
    auto r = up.upload("R", grown);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), UploadError::Kind::Source);
    EXPECT_EQ(r.error().display(), "원본을 읽지 못함: 전송 직전에 크기가 바뀜(쓰는 중)");

    auto missing = file("gone.txt", "x");
    fs::remove(missing.abs_path);
    r = up.upload("R", missing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "원본을 읽지 못함: No such file or directory (os error 2)");

    // A link put in the file's place is not followed.
    auto swapped = file("swapped.txt", "x");
    fs::remove(swapped.abs_path);
    fs::create_symlink("/etc/hostname", swapped.abs_path);
    r = up.upload("R", swapped);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), UploadError::Kind::Source);

    EXPECT_TRUE(dav.with_method("PUT").empty());
}

// A target that answers a PUT before its body and closes the connection ends the upload
// as a transfer failure: the body's sending meets a closed connection, and the process
// goes on (no SIGPIPE).
TEST_F(Upload, TargetClosingDuringTheBodyEndsTheUploadNotTheProcess) {
    DavFixture dav("127.0.0.1", answers(201, 409));
    dav.slow("PUT", DavFixture::Slow::early_close);
    Uploader up(target);
    auto big = file("d/big.bin", std::string(64 << 20, 'b'));
    for (int i = 0; i < 3; ++i) {
        auto r = up.upload("R", big);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), UploadError::Kind::Transfer) << r.error().display();
    }
    EXPECT_EQ(dav.heads("PUT"), 3);
}

TEST_F(Upload, FileShrinkingDuringThePutEndsItAtOnce) {
    auto big = file("big.bin", std::string(64 << 20, 'b'));
    DavFixture dav("127.0.0.1", answers(201, 201), [&] { fs::resize_file(big.abs_path, 1000); });
    Uploader up(target);
    auto r = up.upload("R", big);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "원본을 읽지 못함: 전송 직전에 크기가 바뀜(쓰는 중)");
}

// Limits a test can outlast in seconds: a floor of 64 KiB in every second, answers
// within a second.
constexpr UploadLimits kQuick{20s, 64 * 1024, 1s, 1s, 1s};

// A slow target ends the upload once it falls below its pace, and the failure says
// why, with the figures; a request that keeps moving is never cut.
TEST_F(Upload, SlowTargetsEndBelowTheirPaceAndSaySo) {
    using Slow = DavFixture::Slow;
    struct Case {
        const char* name;
        const char* method;
        std::optional<Slow> how;
        size_t body_rate;  // bytes a second the target reads of a body; 0: at once
        size_t file_size;
        std::string starts, ends;  // the failure's display: between them its figure
    } cases[] = {
        {"MKCOL answered a byte every 100 ms", "MKCOL", Slow::trickle, 0, 1,
         "전송 실패: MKCOL 응답 줄이 요청 뒤 1초 안에 다 오지 않음 — 받은 것 ",
         " B (대상이 너무 느림)"},
        {"MKCOL never answered", "MKCOL", Slow::silent, 0, 1,
         "전송 실패: MKCOL 응답 줄이 요청 뒤 1초 안에 다 오지 않음 — 받은 것 0 B",
         " (대상이 너무 느림)"},
        {"PUT answered a byte every 100 ms", "PUT", Slow::trickle, 0, 1,
         "전송 실패: PUT 응답 머리가 본문을 다 보낸 뒤 1초 안에 다 오지 않음 — 받은 것 ",
         " B (대상이 너무 느림)"},
        {"PUT never answered", "PUT", Slow::silent, 0, 1,
         "전송 실패: PUT 응답 머리가 본문을 다 보낸 뒤 1초 안에 다 오지 않음 — 받은 것 0 B",
         " (대상이 너무 느림)"},
        // More than the sockets' buffers hold: the sending itself stalls.
        {"PUT body never read", "PUT", Slow::unread_body, 0, 64 << 20,
         "전송 실패: PUT 본문이 1초 동안 ", "밖에 나가지 않음 — 최소 64 KiB (대상이 너무 느림)"},
        {"PUT body read below the floor", "PUT", std::nullopt, 16 << 10, 64 << 20,
         "전송 실패: PUT 본문이 1초 동안 ", "밖에 나가지 않음 — 최소 64 KiB (대상이 너무 느림)"},
    };
    // A status line far longer than the answer's limit lets through at one byte per 100 ms.
    const std::string long_answer =
        "HTTP/1.1 201 " + std::string(400, 'x') + "\r\nContent-Length: 0\r\n\r\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DavFixture dav("127.0.0.1", [&](const Request& r) {
            return r.method == c.method ? long_answer : status(201);
        });
        if (c.how) dav.slow(c.method, *c.how);
        dav.read_bodies_at(c.body_rate);
        Uploader up(target, kQuick);
        auto r = up.upload("R", file("d/f.bin", std::string(c.file_size, 'f')));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), UploadError::Kind::Transfer);
        const std::string shown = r.error().display();
        EXPECT_TRUE(shown.starts_with(c.starts) && shown.ends_with(c.ends)) << shown;
        if (std::string_view(c.method) == "MKCOL") {
            EXPECT_EQ(dav.with_method("MKCOL").size(), 1u);
            EXPECT_TRUE(dav.with_method("PUT").empty());
            EXPECT_TRUE(up.created_dirs().empty());
        } else {
            EXPECT_EQ(dav.heads("PUT"), 1) << "no second try on a slow target";
        }
    }
}

// A body the target takes slowly but steadily arrives whole however long it takes:
// here many times the floor's window and the answer's limit.
TEST_F(Upload, SlowButSteadyBodyArrivesWhole) {
    DavFixture dav("127.0.0.1", answers(201, 201));
    dav.read_bodies_at(2 << 20);
    std::string content(8 << 20, 0);
    for (size_t i = 0; i < content.size(); ++i) content[i] = char(i * 7 + i / 4096);
    Uploader up(target, kQuick);
    const auto start = std::chrono::steady_clock::now();
    auto r = up.upload("R", file("d/big.bin", content));
    ASSERT_TRUE(r) << r.error().display();
    // At most 2 MiB a second, less what the buffers took at once: never quicker
    // than a few seconds, whatever the machine's load.
    EXPECT_GT(std::chrono::steady_clock::now() - start, 3s);
    auto put = dav.with_method("PUT");
    ASSERT_EQ(put.size(), 1u);
    EXPECT_TRUE(put[0].body == content);
}

// The backup run against a target that answers MKCOL one byte at a time: the pass ends
// with the reason in the status and the engine waits for the target, as for one it
// cannot reach.
TEST(BackupRun, SlowTargetEndsThePassWithTheReason) {
    // The target is a device's overlay address, as the configuration requires.
    ASSERT_EQ(std::system("ip addr add 100.64.0.2/32 dev lo"), 0);
    DavFixture dav("100.64.0.2", [](const Request& r) {
        return r.method == "MKCOL"
                   ? "HTTP/1.1 201 " + std::string(400, 'x') + "\r\nContent-Length: 0\r\n\r\n"
                   : status(201);
    });
    dav.slow("MKCOL", DavFixture::Slow::trickle);
    test::TempDir tmp;
    fs::create_directories(tmp / "docs");
    std::ofstream(tmp / "docs" / "a.txt") << "data";
    const BackupConfig config{true,  "100.64.0.2", "share",
                              "NAS", "mac",        {{"r1", "Docs", (tmp / "docs").string(), {}}}};
    ASSERT_TRUE(save_config_to(config, tmp / "state" / kConfigFile));
    engine::Options o;
    o.target_backoff = 3600s;  // ended by the handle going away
    o.make_uploader = [](const UploadTarget& t) { return std::make_unique<Uploader>(t, kQuick); };
    auto eng = engine::start(tmp / "state", o);
    ASSERT_TRUE(
        test::wait_until([&] { return eng->status().phase == Phase::WaitingTarget; }, 120s));
    const BackupStatus s = eng->status();
    EXPECT_TRUE(s.last_error.starts_with(
        "대상에 닿지 못함: MKCOL 응답 줄이 요청 뒤 1초 안에 다 오지 않음 — 받은 것 "))
        << s.last_error;
    EXPECT_EQ(s.uploaded, 0u);
    EXPECT_EQ(dav.with_method("MKCOL").size(), 1u);
    EXPECT_TRUE(dav.with_method("PUT").empty());
}
