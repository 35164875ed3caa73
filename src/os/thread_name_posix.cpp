/*
 * Sets the calling thread's name through pthreads, and other threads' names by writing to their
 * comm files under /proc.
 */
#include "os/thread_name.h"

#include <dirent.h>
#include <pthread.h>

#include <cstring>
#include <fstream>
#include <string>

namespace os {

void nameThisThread(const char *name) {
  char buf[16];
  // strncpy adds no terminator when it cuts: a 20-byte name fills buf[0] to buf[14], and buf[15]
  // is set below.
  std::strncpy(buf, name, sizeof buf - 1);
  buf[sizeof buf - 1] = '\0';
  (void)pthread_setname_np(pthread_self(), buf);
}

bool renameThreads(std::string_view prefix, const char *name) {
  DIR *dir = opendir("/proc/self/task");
  if (dir == nullptr) {
    return true; // nothing to find
  }
  bool found = false;
  while (const dirent *e = readdir(dir)) {
    const std::string comm = std::string("/proc/self/task/") + e->d_name + "/comm";
    std::string current;
    if (std::ifstream in(comm); std::getline(in, current) && current.starts_with(prefix)) {
      std::ofstream(comm) << name;
      found = true;
    }
  }
  closedir(dir);
  return found;
}

} // namespace os
