#pragma once

#include <string_view>
#include <vector>

#include "platforms/platform.h"

// The list of platform modules. Callers iterate it or ask a song's platform; nothing above
// this layer tells platforms apart by their codes.
namespace platforms {

// Every platform, in the order the all-platform search starts them and the look-ups by
// song key and by search word ask them.
const std::vector<const Platform *> &all();
// The platform with this code (compared exactly), or nullptr.
const Platform *find(std::string_view code);
// The platforms with a cross-platform link, in chain order.
const std::vector<const Platform *> &crossChain();
// The Referer the hosts of `address` want (the host table's home pages).
std::string refererForURL(const net::HostTable &hosts, std::string_view address);

} // namespace platforms
