/*
 * Connects the resolver chain to its two users: the page, through a query, and a download order
 * that needs a link again. Both trim the same four values and hand them on with a stop token. The
 * page gets the whole result as JSON or a 404 with the error text; an order gets the URL alone.
 */
#include <httplib.h>

#include "resolve/resolve.h"
#include "server/client_watch.h"
#include "server/server.h"
#include "util/text.h"

namespace server {

void Server::handleResolve(ApiRequest &req, httplib::Response &res) {
  const auto &q = req.raw;
  const std::string source(util::trimSpace(queryParam(q, "source")));
  const std::string songmid(util::trimSpace(queryParam(q, "songmid")));
  const std::string title(util::trimSpace(queryParam(q, "title")));
  const std::string singer(util::trimSpace(queryParam(q, "singer")));
  if (songmid.empty() && title.empty()) {
    writeError(res, 400, "缺少 title 或 songmid，无法解析音源");
    return;
  }
  // Kept in a named local so that it outlives the call its token is passed to.
  const ClientWatch watch(q); // a page that gives up stops the chain
  auto r = resolve::resolveAudio(watch.token(), platformEnv(), *probeClient_, source, songmid,
                                 title, singer, queryParam(q, "quality"));
  if (!r) {
    writeError(res, 404, r.error().text());
    return;
  }
  writeJSON(res, platforms::toJSON(*r));
}

// Resolves anew from the order's song details, not from a link it may hold, and passes a failure
// on unchanged.
util::Result<std::string> Server::freshLink(std::stop_token stop,
                                            const downloader::DownloadRequest &order) const {
  const PlatformEnv env{*hosts_, *client_, stop};
  auto r = resolve::resolveAudio(
      stop, env, *probeClient_, std::string(util::trimSpace(order.Source)),
      std::string(util::trimSpace(order.Songmid)), std::string(util::trimSpace(order.Title)),
      std::string(util::trimSpace(order.Singer)), order.Quality);
  if (!r) {
    return std::unexpected(r.error());
  }
  return r->URL;
}

} // namespace server
