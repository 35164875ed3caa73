#pragma once

#include <chrono>
#include <cstdio>
#include <string>

#include "os/socket_types.h"

// What the test support needs of the operating system, one file per platform.
namespace testsupport {

// Whether files carry POSIX permission bits that the program keeps (not on Windows).
#ifdef _WIN32
inline constexpr bool kFileModes = false;
#else
inline constexpr bool kFileModes = true;
#endif

// Whether a test can plant a symbolic link (on Windows that takes a privilege or developer
// mode, and Wine makes them only partly).
inline constexpr bool kPlantedLinks = kFileModes;
bool makeLink(const std::string &target, const std::string &link);
// Whether permission bits stop this process (not for root, not on Windows).
bool permissionsBind();

// A command line run by the system's shell, its output readable from the stream.
FILE *openPipe(const char *command);
void closePipe(FILE *pipe);

// The path with '/' as its only separator, for comparing with a path the test wrote with '/'
// (the program writes the platform's own separator).
std::string slashed(std::string path);

// Lower-case hexadecimal SHA-256 of the bytes.
std::string sha256Hex(const std::string &bytes);

// The variable that names the user's home folder ("HOME", or "USERPROFILE" on Windows).
extern const char *const kHomeVariable;
void setEnv(const char *name, const std::string &value);
void unsetEnv(const char *name);

// Descriptors (handles on Windows) this process holds open.
long openHandles();

// Threads of this process whose name starts with `prefix`.
int threadsNamed(const std::string &prefix);

// Every thread's stack on standard error, where a debugger is at hand (gdb on Debian); a line
// saying there is none otherwise. For a test program that is about to end itself.
void dumpThreads();

// A TCP client on 127.0.0.1 that sends bytes exactly as given.
class LoopbackClient {
public:
  // Connects at once; with `wait` false the connection completes in the background
  // (established() tells).
  explicit LoopbackClient(int port, bool wait = true);
  ~LoopbackClient();
  LoopbackClient(const LoopbackClient &) = delete;
  LoopbackClient &operator=(const LoopbackClient &) = delete;

  [[nodiscard]] bool connected() const { return connected_; }
  // For a connection started without waiting: true once it is set up, within `wait`.
  bool established(std::chrono::milliseconds wait);
  bool send(const std::string &bytes);
  // Everything until the server closes or `wait` passes without a byte.
  std::string readAll(std::chrono::milliseconds wait = std::chrono::milliseconds(5000));
  // True when the server closed before `wait` passed.
  bool closedWithin(std::chrono::milliseconds wait);

private:
  // Readable (or closed) within `wait`.
  bool readable(std::chrono::milliseconds wait);

  os::Socket socket_ = os::kNoSocket;
  bool connected_ = false;
  bool timedOut_ = false;
};

} // namespace testsupport
