/*
 * Tests the socket helpers: error text, numeric resolution, duplicating a connected descriptor,
 * receive time-outs, and the descriptors open_socket leaves in reserve below the open-file limit.
 */
#include "bridge/socket.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <netdb.h>

#include <unistd.h>

#include <cerrno>
#include <vector>

namespace pavix {
namespace {

TEST(SocketLayer, OsErrorTextHasDescriptionAndCode) {
  // The text is the system description followed by "(os error N)", using the platform's errno
  // numbers.
  EXPECT_EQ(os_error_text(ECONNREFUSED), "Connection refused (os error 111)");
  EXPECT_EQ(os_error_text(EPIPE), "Broken pipe (os error 32)");
}

TEST(SocketLayer, ResolvesNumericLoopback) {
  auto r = resolve_host("127.0.0.1", 8080, AF_INET, SOCK_STREAM);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_FALSE(r->empty());
  EXPECT_EQ(r->front().ip_text(), "127.0.0.1");
  EXPECT_EQ(r->front().port(), 8080);
}

TEST(SocketLayer, ResolverFailureCarriesResolverText) {
  // A numeric IPv6 address asked for as IPv4 fails inside the resolver
  // without any lookup.
  auto r = resolve_host("::1", 1, AF_INET, SOCK_STREAM);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), std::string(gai_strerror(EAI_ADDRFAMILY)) + " (os error " +
                         std::to_string(EAI_ADDRFAMILY) + ")");
}

// A listener on a loopback ephemeral port has its bound address read back for the client to
// connect to. The duplicate still sends after the original is closed, since the socket stays open
// while any descriptor refers to it. With nothing incoming, a 20 ms time-out makes receive_some
// return -1 with a time-out errno.
TEST(SocketLayer, DuplicateSurvivesClosingTheOriginal) {
  UniqueFd listener = open_socket(AF_INET, SOCK_STREAM);
  ASSERT_TRUE(listener);
  ASSERT_TRUE(bind_socket(listener.get(), ipv4_address(INADDR_LOOPBACK, 0)));
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  SocketAddress bound;
  ASSERT_TRUE(local_address(listener.get(), bound));

  UniqueFd client = open_socket(AF_INET, SOCK_STREAM);
  ASSERT_TRUE(connect_socket(client.get(), bound));
  UniqueFd peer(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(peer);

  UniqueFd copy = duplicate_fd(client.get());
  ASSERT_TRUE(copy);
  client.reset();
  ASSERT_TRUE(send_all(copy.get(), "ab", 2));
  char buf[4] = {};
  EXPECT_EQ(receive_some(peer.get(), buf, sizeof buf), 2);

  ASSERT_TRUE(set_receive_timeout(copy.get(), std::chrono::milliseconds(20)));
  EXPECT_EQ(receive_some(copy.get(), buf, sizeof buf), -1);
  EXPECT_TRUE(is_timeout_error(errno));
}

}  // namespace
}  // namespace pavix

namespace pavix {
namespace {

// Lowers the soft limit to 512 and opens datagram sockets until one is refused. Refusal must be
// EMFILE, and the last socket must stay below 512 - kReservedDescriptors, while a plain dup still
// succeeds under the lowered limit. The limit is restored before the checks, so an assertion that
// fails does not leave it lowered.
TEST(Sockets, KeepDescriptorsInReserveForTheWindow) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit low = before;
  low.rlim_cur = 512;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<UniqueFd> opened;
  int refusal = 0;
  // The 600 cap ends the loop even if open_socket is never refused.
  while (opened.size() < 600) {
    UniqueFd fd = open_socket(AF_INET, SOCK_DGRAM);
    if (!fd) {
      refusal = errno;
      break;
    }
    opened.push_back(std::move(fd));
  }
  UniqueFd plain(::dup(STDERR_FILENO));  // other descriptors are still to be had
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  EXPECT_EQ(refusal, EMFILE);
  ASSERT_FALSE(opened.empty());
  EXPECT_LT(opened.back().get(), 512 - kReservedDescriptors);
  EXPECT_TRUE(plain);
}

}  // namespace
}  // namespace pavix
