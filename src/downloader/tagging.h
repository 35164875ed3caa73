#pragma once

#include <stop_token>
#include <string>

#include "downloader/types.h"

namespace downloader {

// The step that runs after a successful transfer. It returns nothing: whatever it
// achieves, the task ends "completed".
class Tagger {
public:
  virtual ~Tagger() = default;
  virtual void tagFile(const DownloadRequest &order, const std::string &savePath,
                       std::stop_token stop) = 0;
};

// Placeholder until tagging lands: leaves the file as downloaded.
class NoopTagger final : public Tagger {
public:
  void tagFile(const DownloadRequest &, const std::string &, std::stop_token) override {}
};

} // namespace downloader
