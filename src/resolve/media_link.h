#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "net/url.h"
#include "os/socket_types.h"
#include "util/error.h"

namespace resolve {

// The link of a probe request body {"url": ...}, untrimmed; any decoding failure is an
// error.
util::Result<std::string> decodeProbeRequest(std::string_view body);

// Accepts plain http(s) links on the default port without user information, at most
// 8192 bytes long; errors are "无效的音频地址" and "不支持的音频端口".
util::Result<net::Url> mediaURL(std::string_view text);

// The connect-time test of the probe client: only public unicast addresses.
bool publicMediaAddress(const sockaddr *addr, socklen_t len);

// The total size from a "Content-Range: bytes 0-N/T" value (-1 for "*").
util::Result<std::int64_t> sizeFromContentRange(std::string_view value);

} // namespace resolve
