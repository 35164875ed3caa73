#include <iostream>

#include "cli/commands.h"

namespace cli {

int runSearch(Context &, const std::vector<std::string> &) {
  std::cerr << "search: not available yet\n";
  return kUsage;
}
int runGet(Context &, const std::vector<std::string> &) {
  std::cerr << "get: not available yet\n";
  return kUsage;
}
int runPlaylist(Context &, const std::vector<std::string> &) {
  std::cerr << "playlist: not available yet\n";
  return kUsage;
}

} // namespace cli
