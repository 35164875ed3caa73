/*
 * Works out one base address per host role from built-in defaults and environment overrides.
 * HostTable::load walks the hostRoles() list, tidies each override with normaliseBase and stores
 * the result. hosts() keeps one loaded table in a function static, which C++ initialises once even
 * when threads race for it.
 */
#include "net/hosts.h"

#include "util/text.h"

namespace net {

const std::array<HostRoleInfo, kHostRoleCount> &hostRoles() {
  static const std::array<HostRoleInfo, kHostRoleCount> roles{{
      {HostRole::KugouSearch, "KUGOU_SEARCH", "http://mobilecdn.kugou.com"},
      {HostRole::KugouLyric, "KUGOU_LYRIC", "http://lyrics.kugou.com"},
      {HostRole::KugouPlayinfo, "KUGOU_PLAYINFO", "https://m.kugou.com"},
      {HostRole::KugouWeb, "KUGOU_WEB", "https://www.kugou.com"},
      {HostRole::KuwoSearch, "KUWO_SEARCH", "http://search.kuwo.cn"},
      {HostRole::KuwoLink, "KUWO_LINK", "http://antiserver.kuwo.cn"},
      {HostRole::KuwoMobile, "KUWO_MOBILE", "http://m.kuwo.cn"},
      {HostRole::KuwoImage, "KUWO_IMAGE", "https://img4.kuwo.cn"},
      {HostRole::KuwoWeb, "KUWO_WEB", "https://www.kuwo.cn"},
      {HostRole::NeteaseWeb, "NETEASE_WEB", "https://music.163.com"},
      {HostRole::QqApi, "QQ_API", "https://c.y.qq.com"},
      {HostRole::QqWeb, "QQ_WEB", "https://y.qq.com"},
  }};
  return roles;
}

namespace {

// Lets a path be appended directly: " host:80// " becomes "host:80", while "/" becomes empty and
// load then treats it as unset.
std::string normaliseBase(std::string_view v) {
  v = util::trimSpace(v);
  while (!v.empty() && v.back() == '/') {
    v.remove_suffix(1);
  }
  return std::string(v);
}

} // namespace

HostTable HostTable::load(const Getenv &getenv) {
  HostTable t;
  std::string all;
  if (const char *v = getenv("YORVI_HOST_ALL"); v != nullptr) {
    all = normaliseBase(v);
  }
  for (const auto &info : hostRoles()) {
    std::string name = "YORVI_HOST_" + std::string(info.env);
    std::string value;
    if (const char *v = getenv(name.c_str()); v != nullptr) {
      value = normaliseBase(v);
    }
    if (value.empty()) {
      value = all.empty() ? std::string(info.defaultBase) : all;
    }
    // Stored by enum value, as base() reads it; a role absent from hostRoles() would keep an empty
    // address.
    t.bases_[static_cast<std::size_t>(info.role)] = std::move(value);
  }
  return t;
}

const HostTable &hosts() {
  static const HostTable table = HostTable::load();
  return table;
}

} // namespace net
