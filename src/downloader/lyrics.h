#pragma once

#include <string>
#include <string_view>

#include "downloader/tagging.h"
#include "net/hosts.h"
#include "net/http_client.h"
#include "net/platform.h"
#include "os/stop.h"

namespace downloader {

// What the lyric and cover look-ups talk through: the host table and the shared client.
using MetadataEnv = net::PlatformEnv;

// The process-wide lyric and cover client: 10 s per request including the body, 10
// redirects, proxy from the environment, no cookies.
const net::HttpClient &metadataClient();
MetadataEnv defaultMetadataEnv();

// The platforms that take the song's key first, then a title-and-singer search on those
// that search by word. Never fails: "" when nothing was found.
std::string FetchLyric(const MetadataEnv &env, const SongRef &song);

// Asks the known picture services for larger sizes; idempotent.
std::string upgradeCoverURL(std::string_view address);
// The body (at most 8 MiB) of a 200 answer to a picture request, or "".
std::string downloadImageBytes(const MetadataEnv &env, const std::string &address);
// Picture bytes (a recognised image of 1 KiB to 8 MiB), preferring 8 KiB or more: the song's
// own picture address first, then a title-and-singer search; "" when nothing acceptable was
// found.
std::string FetchCoverBytes(const MetadataEnv &env, const SongRef &song);

// The look-ups over the platforms of `env`.
class PlatformLookup final : public MetadataLookup {
public:
  explicit PlatformLookup(MetadataEnv env) : env_(env) {}
  std::string FetchLyric(os::StopToken stop, const SongRef &song) override {
    return downloader::FetchLyric(MetadataEnv{env_.hosts, env_.client, std::move(stop)}, song);
  }
  std::string FetchCoverBytes(os::StopToken stop, const SongRef &song) override {
    return downloader::FetchCoverBytes(MetadataEnv{env_.hosts, env_.client, std::move(stop)}, song);
  }

private:
  MetadataEnv env_;
};

} // namespace downloader
