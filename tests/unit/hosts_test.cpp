/*
 * Checks how the host table is built from environment settings, which reach it through a lookup
 * function that returns null for an unset name, so the process's real environment plays no part.
 */
#include <gtest/gtest.h>

#include <map>

#include "net/hosts.h"

TEST(Hosts, DefaultsAndOverrides) {
  std::map<std::string, std::string> env;
  auto get = [&env](const char *k) -> const char * {
    auto it = env.find(k);
    return it == env.end() ? nullptr : it->second.c_str();
  };
  auto t = net::HostTable::load(get);
  EXPECT_EQ(t.base(net::HostRole::KuwoSearch), "http://search.kuwo.cn");
  EXPECT_EQ(t.homePage(net::HostRole::QqWeb), "https://y.qq.com/");

  // The trailing slash is dropped from the base, and a role's own variable beats the general one.
  env["YORVI_HOST_ALL"] = "http://127.0.0.1:9000/";
  env["YORVI_HOST_QQ_WEB"] = "http://127.0.0.1:9001";
  t = net::HostTable::load(get);
  for (const auto &info : net::hostRoles()) {
    if (info.role != net::HostRole::QqWeb) {
      EXPECT_EQ(t.base(info.role), "http://127.0.0.1:9000") << info.env;
    }
  }
  EXPECT_EQ(t.base(net::HostRole::QqWeb), "http://127.0.0.1:9001");
}
