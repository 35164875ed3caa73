#include "net/hosts.h"
#include "server/server.h"

namespace server {
namespace {

// "KUGOU_SEARCH" -> "kugouSearch": the page's name for a host role.
std::string roleKey(std::string_view env) {
  std::string out;
  bool upper = false;
  for (char c : env) {
    if (c == '_') {
      upper = true;
      continue;
    }
    const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    out.push_back(upper && lower >= 'a' && lower <= 'z' ? static_cast<char>(lower - 'a' + 'A')
                                                        : lower);
    upper = false;
  }
  return out;
}

} // namespace

// The page's own platform requests use the same addresses as the service's.
void Server::handlePlatformHosts(ApiRequest &, httplib::Response &res) {
  util::json::Value v = util::json::Value::object();
  for (const auto &info : net::hostRoles()) {
    v[roleKey(info.env)] = hosts_->base(info.role);
  }
  writeJSON(res, v);
}

} // namespace server
