#include "os/net.h"

// The socket calls both platforms spell alike (Winsock's socklen_t is an int).
namespace os {

int localPort(Socket s) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (getsockname(s, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
    return 0;
  }
  if (addr.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6 *>(&addr)->sin6_port);
  }
  return ntohs(reinterpret_cast<const sockaddr_in *>(&addr)->sin_port);
}

} // namespace os
