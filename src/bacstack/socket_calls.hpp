// The one thin layer over the socket and interface system calls the data link uses,
// so tests can make any of them fail on purpose. Descriptors it opens are closed by
// support::UniqueFd.
#pragma once

#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <span>

namespace bacstack {

class SocketCalls {
  public:
    virtual ~SocketCalls() = default;
    virtual int socket(int domain, int type, int protocol);
    virtual int setsockopt(int fd, int level, int name, const void* value, socklen_t len);
    virtual int bind(int fd, const sockaddr_in& address);
    virtual int bind6(int fd, const sockaddr_in6& address);
    virtual ssize_t sendmsg(int fd, const msghdr& message, int flags);
    virtual ssize_t recvmsg(int fd, msghdr& message, int flags);
    virtual int ioctl(int fd, unsigned long request, ifreq& req);

    // The real calls.
    static SocketCalls& system();
};

}  // namespace bacstack
