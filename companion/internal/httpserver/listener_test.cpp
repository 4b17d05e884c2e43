#include "httpserver/listener.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace glowdeck::httpserver {
namespace {

TEST(ServerServeTest, ListenerTurnsNagleOff) {
  // Accepted connections inherit the option; without it every keep-alive
  // answer waits for the client's delayed ACK.
  auto listener = Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(listener);
  int on = 0;
  socklen_t len = sizeof on;
  ASSERT_EQ(::getsockopt(listener->fd(), IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
  EXPECT_EQ(on, 1);
}

}  // namespace
}  // namespace glowdeck::httpserver
