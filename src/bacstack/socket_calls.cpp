/*
 * Each method passes its arguments straight to the system call of the same name. The two bind
 * variants differ only in the sockaddr size they hand over for their address family. system()
 * returns the one shared instance whose calls are the real ones; tests substitute a subclass.
 */
#include "bacstack/socket_calls.hpp"

#include <sys/ioctl.h>

namespace bacstack {

int SocketCalls::socket(int domain, int type, int protocol) {
    return ::socket(domain, type, protocol);
}

int SocketCalls::setsockopt(int fd, int level, int name, const void* value, socklen_t len) {
    return ::setsockopt(fd, level, name, value, len);
}

int SocketCalls::bind(int fd, const sockaddr_in& address) {
    return ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

int SocketCalls::bind6(int fd, const sockaddr_in6& address) {
    return ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

ssize_t SocketCalls::sendmsg(int fd, const msghdr& message, int flags) {
    return ::sendmsg(fd, &message, flags);
}

ssize_t SocketCalls::recvmsg(int fd, msghdr& message, int flags) {
    return ::recvmsg(fd, &message, flags);
}

int SocketCalls::ioctl(int fd, unsigned long request, ifreq& req) {
    return ::ioctl(fd, request, &req);
}

SocketCalls& SocketCalls::system() {
    // This is a function-local static: it is created on first use, its initialization is
    // thread-safe since C++11, and it lives until program exit.
    static SocketCalls calls;
    return calls;
}

}  // namespace bacstack
