/*
 * Runs the real server on a second thread and talks to it over a plain blocking socket. The one
 * connection carries two pipelined requests and then a third that asks to close, which checks
 * buffering, keep-alive and the final shutdown in one pass.
 */
#include "testing/reference_server/reference_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace glowdeck::reference {
namespace {

int DialLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // Reads give up after 10 seconds, so a missing answer fails the test instead of hanging it.
  timeval bound{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  return fd;
}

// Reads until want answers have arrived whole (each ends with its body) or
// the peer closes; returns everything read.
std::string ReadAnswers(int fd, const std::string& body, int want) {
  std::string got;
  char buf[4096];
  auto count = [&] {
    int n = 0;
    // Counts copies of the body rather than reads, since one read may bring both answers or only
    // part of one.
    for (size_t at = got.find(body); at != std::string::npos; at = got.find(body, at + 1)) ++n;
    return n;
  };
  while (count() < want) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // Covers the peer's close (0) as well as a timeout or error (-1); the caller then gets
    // whatever arrived.
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

TEST(ReferenceServer, AnswersRequestsOnOneKeptConnectionUntilAskedToClose) {
  const std::string body = R"({"ok":true,"displayWriter":"reference"})";
  std::string error;
  auto server = ReferenceServer::Listen({.health_body = body}, &error);
  ASSERT_TRUE(server) << error;
  std::thread loop([&] { server->Run(); });

  int fd = DialLoopback(server->port());
  ASSERT_GE(fd, 0);
  const std::string get = "GET /v1/runtime-health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // Two pipelined requests, then one more after their answers: all on the
  // same connection.
  ASSERT_EQ(static_cast<ssize_t>(2 * get.size()), ::write(fd, (get + get).data(), 2 * get.size()));
  std::string first = ReadAnswers(fd, body, 2);
  // Position 0 shows that nothing precedes the first status line.
  EXPECT_EQ(0u, first.find("HTTP/1.1 200 OK\r\n")) << first;
  EXPECT_EQ(std::string::npos, first.find("Connection: close")) << first;
  const std::string last = "GET /v1/runtime-health HTTP/1.1\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(static_cast<ssize_t>(last.size()), ::write(fd, last.data(), last.size()));
  std::string closing = ReadAnswers(fd, body, 2);  // the second never comes: the server closes
  EXPECT_NE(std::string::npos, closing.find("Connection: close\r\n\r\n" + body)) << closing;
  char rest = 0;
  EXPECT_EQ(0, ::read(fd, &rest, 1)) << "closed after the answer";
  ::close(fd);

  // Run must have returned before answered is read: the counter is a plain integer written by the
  // loop thread, and join orders that write before the read.
  server->Stop();
  loop.join();
  EXPECT_EQ(3u, server->answered());
}

}  // namespace
}  // namespace glowdeck::reference
