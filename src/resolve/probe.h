#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "net/http_client.h"
#include "net/url.h"
#include "os/stop.h"
#include "resolve/media_link.h"
#include "util/error.h"

namespace resolve {

// What a probe found behind a link.
struct audioProbe {
  std::string Format;     // "mp3", "flac" or "m4a"
  std::int64_t Size = -1; // total size in bytes, -1 when not stated
};

// The probe's own client: connections only to public addresses, no proxy, its own pool.
const net::HttpClient &mediaProbeClient();

// Fetches at most the first 512 bytes behind the link (Range bytes=0-511, one retry
// without Range after a 416, at most 5 redirects each re-checked, 5 s in all) and
// recognises the audio header.
util::Result<audioProbe> probeAudio(os::StopToken stop, const net::HttpClient &client,
                                    const std::string &link);

} // namespace resolve
