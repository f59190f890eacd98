#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "vq/common/tcp_owner.h"

namespace {

sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A listener on a free loopback port; the caller owns the descriptor.
int listen_any(uint16_t* port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 8) != 0)
        return -1;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

// Connects and asks who owns the server end, without the server accepting.
vq::Result<uid_t> owner_of_server(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in server = loopback(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
        ::close(fd);
        return vq::fail("connect failed");
    }
    sockaddr_in local{};
    socklen_t len = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
    auto uid = vq::net::tcp_server_uid(local, server);
    ::close(fd);
    return uid;
}

TEST(TcpOwner, ServerEndOfOwnConnectionNamesTheListenersOwner) {
    uint16_t port = 0;
    int lfd = listen_any(&port);
    ASSERT_GE(lfd, 0);
    // Not accepted: the kernel holds the connection for the listener, with no inode.
    auto uid = owner_of_server(port);
    ASSERT_TRUE(uid) << uid.error().text;
    EXPECT_EQ(*uid, ::geteuid());
    ::close(lfd);
}

TEST(TcpOwner, ServerOfAnotherUserIsNamed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        uint16_t port = 0;
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        int lfd = listen_any(&port);
        if (lfd < 0) ::_exit(3);
        (void)!::write(ready[1], &port, sizeof port);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    uint16_t port = 0;
    ASSERT_EQ(::read(ready[0], &port, sizeof port), ssize_t(sizeof port));
    ::close(ready[0]);
    auto uid = owner_of_server(port);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ASSERT_TRUE(uid) << uid.error().text;
    EXPECT_EQ(*uid, 65534u);
}

}  // namespace
