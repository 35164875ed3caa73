#pragma once

// The platform's socket declarations (sockaddr and its kin, socklen_t, inet_pton, htons and
// the like) and the type of a socket: a descriptor on POSIX, a SOCKET handle on Windows,
// which is what libcurl's curl_socket_t and libmicrohttpd's MHD_socket are there too.
#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace os {

#ifdef _WIN32
using Socket = SOCKET;
inline constexpr Socket kNoSocket = INVALID_SOCKET;
#else
using Socket = int;
inline constexpr Socket kNoSocket = -1;
#endif

} // namespace os
