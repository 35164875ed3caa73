/*
 * Gives the test support its operating-system layer on Windows, through the Win32, BCrypt and
 * Winsock calls. Where there is no counterpart, a function returns a fixed answer that tests can
 * branch on, such as false from makeLink(). A LoopbackClient opens and connects its socket in the
 * constructor, which leaves it non-blocking; the other methods wait in WSAPoll for a bounded time.
 */
#include "support/platform.h"

#include "os/win.h"

#include <bcrypt.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cstdlib>
#include <string>

namespace testsupport {

void dumpThreads() {
  std::fputs("(no stacks: no debugger is started from inside a Windows test program)\n", stderr);
}

// cmd.exe runs the line: the Debian tools the readers call are not found under Wine, so the
// tests that need them see no output and skip.
FILE *openPipe(const char *command) {
  // Binary mode keeps line ends as the command wrote them, without turning "\r\n" into "\n".
  return _popen(command, "rb");
}

void closePipe(FILE *pipe) {
  _pclose(pipe);
}

std::string slashed(std::string path) {
  for (char &c : path) {
    if (c == '\\') {
      c = '/';
    }
  }
  return path;
}

// Returns 64 hexadecimal digits, or an empty string when a BCrypt step fails; the && chain stops
// at the first failure, so the handles may still be null below.
std::string sha256Hex(const std::string &bytes) {
  BCRYPT_ALG_HANDLE alg = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  unsigned char digest[32] = {};
  bool ok =
      BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) &&
      BCRYPT_SUCCESS(BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0)) &&
      BCRYPT_SUCCESS(BCryptHashData(hash,
                                    reinterpret_cast<PUCHAR>(const_cast<char *>(bytes.data())),
                                    static_cast<ULONG>(bytes.size()), 0)) &&
      BCRYPT_SUCCESS(BCryptFinishHash(hash, digest, sizeof digest, 0));
  // The hash object goes before the provider it was created from.
  if (hash != nullptr) {
    BCryptDestroyHash(hash);
  }
  if (alg != nullptr) {
    BCryptCloseAlgorithmProvider(alg, 0);
  }
  if (!ok) {
    return {};
  }
  std::string out;
  char hex[3];
  for (unsigned char b : digest) {
    std::snprintf(hex, sizeof hex, "%02x", b);
    out += hex;
  }
  return out;
}

const char *const kHomeVariable = "USERPROFILE";

// An empty value removes the variable here, while on POSIX it stays set and empty.
void setEnv(const char *name, const std::string &value) {
  _putenv_s(name, value.c_str());
}

void unsetEnv(const char *name) {
  _putenv_s(name, ""); // an empty value removes the variable
}

bool makeLink(const std::string &, const std::string &) {
  return false;
}

bool permissionsBind() {
  return false;
}

// Gives -1 when the system cannot tell, which no real count can be.
long openHandles() {
  DWORD n = 0;
  return GetProcessHandleCount(GetCurrentProcess(), &n) ? static_cast<long>(n) : -1;
}

int threadsNamed(const std::string &prefix) {
  using GetDescription = HRESULT(WINAPI *)(HANDLE, PWSTR *);
  // Looked up at run time, once, because older Windows versions lack this function; without it the
  // result is -1 rather than a misleading 0.
  static const auto get = reinterpret_cast<GetDescription>(reinterpret_cast<void (*)()>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (get == nullptr || snap == INVALID_HANDLE_VALUE) {
    return -1;
  }
  int n = 0;
  THREADENTRY32 e{};
  // Thread32First fails unless the structure's size is filled in beforehand.
  e.dwSize = sizeof e;
  for (BOOL more = Thread32First(snap, &e); more; more = Thread32Next(snap, &e)) {
    // A thread snapshot covers the whole system, so other processes' threads have to be passed
    // over.
    if (e.th32OwnerProcessID != GetCurrentProcessId()) {
      continue;
    }
    HANDLE t = OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, e.th32ThreadID);
    PWSTR name = nullptr;
    if (t != nullptr && SUCCEEDED(get(t, &name)) && name != nullptr) {
      if (os::win::narrow(name).starts_with(prefix)) {
        ++n;
      }
      // GetThreadDescription allocates the name, and the caller has to free it with LocalFree.
      LocalFree(name);
    }
    if (t != nullptr) {
      CloseHandle(t);
    }
  }
  CloseHandle(snap);
  return n;
}

LoopbackClient::LoopbackClient(int port, bool wait)
    : socket_([] {
        // Winsock must be started before the first socket is made; the static runs WSAStartup once
        // however many clients there are.
        static const bool started = [] {
          WSADATA data{};
          return WSAStartup(MAKEWORD(2, 2), &data) == 0;
        }();
        return started ? WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                    WSA_FLAG_NO_HANDLE_INHERIT)
                       : INVALID_SOCKET;
      }()) {
  if (socket_ == INVALID_SOCKET) {
    return;
  }
  // Set before connect(): with `wait` false the call returns at once, usually leaving connected_
  // false until established() is asked.
  u_long nonBlocking = wait ? 0 : 1;
  ioctlsocket(socket_, FIONBIO, &nonBlocking);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<u_short>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connected_ = ::connect(socket_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  const BOOL one = TRUE;
  setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&one), sizeof one);
  // Non-blocking from here on: send() waits with a limit of its own.
  u_long on = 1;
  ioctlsocket(socket_, FIONBIO, &on);
}

LoopbackClient::~LoopbackClient() {
  if (socket_ != INVALID_SOCKET) {
    closesocket(socket_);
  }
}

// WSAPoll also returns 1 for an error or hang-up alone, so the writable bit and SO_ERROR are both
// checked.
bool LoopbackClient::established(std::chrono::milliseconds wait) {
  WSAPOLLFD p{socket_, POLLWRNORM, 0};
  int err = 0;
  int len = sizeof err;
  return WSAPoll(&p, 1, static_cast<INT>(wait.count())) == 1 && (p.revents & POLLWRNORM) &&
         getsockopt(socket_, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&err), &len) == 0 &&
         err == 0;
}

bool LoopbackClient::send(const std::string &bytes) {
  // A server that stops reading fails the send after a while rather than hanging the test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // send() takes its length as an int, so a call offers at most 1 MiB: 2.5 MiB needs at least
    // three calls.
    const int chunk = static_cast<int>(std::min<std::size_t>(bytes.size() - sent, 1 << 20));
    const int n = ::send(socket_, bytes.data() + sent, chunk, 0);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n == SOCKET_ERROR && WSAGetLastError() != WSAEWOULDBLOCK) {
      return false;
    }
    // Slices of 100 ms bring the loop back to the deadline check while the server is not reading.
    WSAPOLLFD p{socket_, POLLWRNORM, 0};
    if (std::chrono::steady_clock::now() > deadline || WSAPoll(&p, 1, 100) < 0) {
      return false;
    }
  }
  return true;
}

bool LoopbackClient::readable(std::chrono::milliseconds wait) {
  WSAPOLLFD p{socket_, POLLRDNORM, 0};
  return WSAPoll(&p, 1, static_cast<INT>(wait.count())) > 0;
}

} // namespace testsupport
