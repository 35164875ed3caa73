#include <re2/re2.h>

#include "downloader/engine.h"
#include "downloader/id3v23.h"
#include "downloader/lyrics.h"
#include "downloader/metadata_detail.h"
#include "util/text.h"

namespace downloader {

using namespace metadata_detail;
using util::json::Reader;
using util::json::Value;

namespace {

constexpr std::size_t kMaxPicture = 8 * 1024 * 1024;
constexpr std::size_t kGoodPicture = 8192;
constexpr std::size_t kSmallestPicture = 1024;

const RE2 &kuwoCoverSize() {
  static const RE2 re(R"((img\d*\.kuwo\.cn/star/albumcover)/(?:120|240|300)(/))",
                      RE2::Latin1); // bytes, so any address can be matched
  return re;
}

} // namespace

std::string upgradeCoverURL(std::string_view address) {
  std::string s = util::replaceAll(std::string(address), "{size}", "400");
  RE2::GlobalReplace(&s, kuwoCoverSize(), R"(\1/500\2)");
  return s;
}

std::string downloadImageBytes(const MetadataEnv &env, const std::string &address) {
  net::HttpRequest req;
  req.url = address;
  req.headers = {{"User-Agent", "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 "
                                "(KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36"},
                 {"Referer", refererForURL(address)}};
  auto resp = env.client.open(req, env.stop);
  if (!resp || (*resp)->status() != 200) {
    return "";
  }
  std::string body;
  char buf[64 * 1024];
  while (body.size() < kMaxPicture) {
    auto n = (*resp)->read(buf, std::min(sizeof buf, kMaxPicture - body.size()));
    if (!n || *n == 0) {
      break; // a broken body keeps what arrived
    }
    body.append(buf, *n);
  }
  return body;
}

std::string searchKuGouCover(const MetadataEnv &env, const std::string &word) {
  auto doc = kugouSearch(env, word);
  if (!doc) {
    return "";
  }
  Reader rd;
  auto cover = firstRecordString(rd, rd.object(&*doc, "data"), "info", "album_sizable_cover");
  return cover && !rd.error() ? util::replaceAll(std::move(*cover), "{size}", "400") : "";
}

std::string searchKuWoCover(const MetadataEnv &env, const std::string &word) {
  auto doc = kuwoSearch(env, word);
  if (!doc) {
    return "";
  }
  Reader rd;
  std::string shortPic, mvPic;
  const Value *items = records(rd, &*doc, "abslist");
  if (items != nullptr) {
    for (std::size_t i = 0; i < items->size(); ++i) {
      std::string a, b;
      rd.get(&(*items)[i], "web_albumpic_short", a);
      rd.get(&(*items)[i], "hts_MVPIC", b);
      if (i == 0) {
        shortPic = std::move(a);
        mvPic = std::move(b);
      }
    }
  }
  if (rd.error()) {
    return "";
  }
  if (!shortPic.empty()) {
    return env.hosts.base(net::HostRole::KuwoImage) + "/star/albumcover/" + shortPic;
  }
  return mvPic;
}

std::string searchNetEaseCover(const MetadataEnv &env, const std::string &word) {
  auto doc = neteaseSearch(env, word);
  if (!doc) {
    return "";
  }
  Reader rd;
  std::string pic;
  const Value *songs = records(rd, rd.object(&*doc, "result"), "songs");
  if (songs != nullptr) {
    for (std::size_t i = 0; i < songs->size(); ++i) {
      std::string v;
      rd.get(rd.object(&(*songs)[i], "album"), "picUrl", v);
      if (i == 0) {
        pic = std::move(v);
      }
    }
  }
  return rd.error() ? "" : pic;
}

std::string FetchCoverBytes(const MetadataEnv &env, const std::string &coverURL,
                            const std::string &, const std::string &, const std::string &title,
                            const std::string &singer) {
  std::string fallback;
  // True when the attempt found a picture good enough to end the search.
  auto attempt = [&](const std::string &address, std::string &found) {
    std::string url(util::trimSpace(address));
    if (url.empty()) {
      return false;
    }
    if (url.starts_with("//")) {
      url.insert(0, "https:");
    }
    std::string bytes = downloadImageBytes(env, upgradeCoverURL(url));
    if (detectImageMime(bytes).empty() || bytes.size() < kSmallestPicture) {
      return false;
    }
    if (bytes.size() >= kGoodPicture) {
      found = std::move(bytes);
      return true;
    }
    if (fallback.empty()) {
      fallback = std::move(bytes);
    }
    return false;
  };

  std::string found;
  if (!coverURL.empty()) {
    if (attempt(coverURL, found)) {
      return found;
    }
    if (const std::string upgraded = upgradeCoverURL(coverURL);
        upgraded != coverURL && attempt(upgraded, found)) {
      return found;
    }
  }
  const std::string word = searchWordFor(title, singer);
  if (!word.empty()) {
    for (auto search : {&searchKuGouCover, &searchKuWoCover, &searchNetEaseCover}) {
      if (const std::string address = search(env, word);
          !address.empty() && attempt(address, found)) {
        return found;
      }
    }
  }
  return fallback;
}

} // namespace downloader
