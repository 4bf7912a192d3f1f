// Closing the server link: what we sent last (the offline state of an exit)
// reaches the peer even when the peer's own data is still unread, and the
// peer sees the end of the stream, not a reset.
#include "shared/base/link_socket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace zarvelin {
namespace {

class LoopbackListener {
public:
  LoopbackListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~LoopbackListener() { ::close(fd_); }
  std::uint16_t Port() const { return port_; }
  int Accept() { return ::accept(fd_, nullptr, nullptr); }

private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

TEST(LinkSocket, ClosingWithUnreadDataStillDeliversTheLastSend) {
  LoopbackListener listener;
  std::string error;
  std::unique_ptr<LinkSocket> link =
      LinkSocket::ConnectTcp("127.0.0.1", listener.Port(), LinkDeadlineIn(3000), &error);
  ASSERT_TRUE(link) << error;
  const int peer = listener.Accept();
  ASSERT_GE(peer, 0);

  // The peer has sent things the client never reads.
  const std::vector<char> unread(16 * 1024, 'x');
  ASSERT_EQ(::send(peer, unread.data(), unread.size(), 0), static_cast<ssize_t>(unread.size()));
  const std::string last = "offline";
  ASSERT_TRUE(link->SendAll(last.data(), last.size()));
  // Exit: shut down and closed at once, before the peer has read anything.
  link->Shutdown();
  link.reset();

  // No reset reached the peer (a reset can throw away what was not yet
  // taken), and it reads our last bytes and then the end of the stream.
  int pending = 0;
  socklen_t len = sizeof pending;
  ASSERT_EQ(::getsockopt(peer, SOL_SOCKET, SO_ERROR, &pending, &len), 0);
  EXPECT_EQ(pending, 0) << std::strerror(pending);
  std::string got;
  char buffer[256];
  ssize_t n = 0;
  while ((n = ::recv(peer, buffer, sizeof buffer, 0)) > 0) {
    got.append(buffer, static_cast<std::size_t>(n));
  }
  const int lastErrno = errno;
  EXPECT_EQ(n, 0) << "recv failed: " << std::strerror(lastErrno);
  EXPECT_EQ(got, last);
  ::close(peer);
}

} // namespace
} // namespace zarvelin
