#pragma once

#include <array>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>

namespace net {

// The platform hosts the program talks to, by role. Each role's base address (scheme,
// host, optional port, no trailing slash) can be replaced through the environment:
// YORVI_HOST_ALL for every role, YORVI_HOST_<ENV> for one (the single role wins).
enum class HostRole {
  KugouSearch,
  KugouLyric,
  KugouPlayinfo,
  KugouWeb,
  KuwoSearch,
  KuwoLink,
  KuwoMobile,
  KuwoImage,
  KuwoWeb,
  NeteaseWeb,
  QqApi,
  QqWeb,
};
inline constexpr std::size_t kHostRoleCount = 12;

struct HostRoleInfo {
  HostRole role;
  std::string_view env;         // suffix of the YORVI_HOST_ variable
  std::string_view defaultBase; // the real service
};
const std::array<HostRoleInfo, kHostRoleCount> &hostRoles();

class HostTable {
public:
  using Getenv = std::function<const char *(const char *)>;
  // Reads the overrides through `getenv` (the process environment by default).
  static HostTable load(const Getenv &getenv = ::getenv);

  [[nodiscard]] const std::string &base(HostRole role) const {
    return bases_[static_cast<std::size_t>(role)];
  }
  // Base address with a trailing slash: the site's home page.
  [[nodiscard]] std::string homePage(HostRole role) const { return base(role) + "/"; }

private:
  std::array<std::string, kHostRoleCount> bases_;
};

// The process-wide table, read from the environment on first use and fixed afterwards.
const HostTable &hosts();

} // namespace net
