#pragma once

#include <chrono>
#include <map>
#include <string>

#include "cli/commands.h"
#include "downloader/types.h"
#include "os/sync.h"
#include "platforms/platform.h"
#include "util/error.h"

namespace cli {

// What a run of downloads reports, in one of three faces: live lines on a terminal, plain
// lines through a pipe, JSON lines on standard output.
class Reporter {
public:
  using Clock = std::chrono::steady_clock;

  Reporter(const Context &ctx, bool json)
      : ctx_(ctx), json_(json), live_(!json && ctx.cursorMoves()) {}

  void resolved(int item, const platforms::SearchSong &s, const platforms::ResolveResult &r);
  void skipped(int item, const platforms::SearchSong &s, const std::string &path);
  // An item whose file another item of this run writes: it is downloaded once.
  void duplicate(int item, const platforms::SearchSong &s, int sameAs, const std::string &name);
  // `code` is the failure's kind, which the JSON names for programs to act on.
  void failed(int item, const std::string &what, const std::string &why, util::ErrorKind code,
              const std::string &taskId = "");
  void progress(int item, const std::string &title, const downloader::TaskInfo &t);
  void completed(int item, const downloader::TaskInfo &t);
  // Redraws the live lines (a terminal only); at most ten times a second by the caller.
  void redraw();
  // No more live lines: those drawn are cleared (unless the terminal hung up) and none is
  // drawn again, so the last message stays the last thing on the terminal.
  void endLive();
  void summary();
  // A line of the program's own, which may quote text from outside.
  void message(const std::string &text);
  [[nodiscard]] int failedCount() const;

  // A song as the lines name it: "singer - title", or the title alone.
  static std::string label(const platforms::SearchSong &s);

private:
  struct Row {
    std::string title;
    long long bytes = 0;
    long long total = 0;
    long long lastBytes = 0;
    double speed = 0;
    bool tagging = false;
    Clock::time_point lastAt;
  };

  [[nodiscard]] bool live() const { return live_ && ctx_.cursorMoves(); }
  [[nodiscard]] std::string mark(const std::string &symbol, const char *colour) const;
  void emit(const std::string &line);
  static void emitLocked(const std::string &line);
  void messageLocked(const std::string &text);
  // Moves the cursor to the first live line and clears them all.
  void clearLocked();
  void drawLocked();
  static std::string rowText(const Row &r, int width);

  const Context &ctx_;
  bool json_;
  bool live_;
  mutable os::Mutex mu_;
  std::map<int, Row> rows_;
  int drawn_ = 0;
  int completed_ = 0;
  int skipped_ = 0;
  int failed_ = 0;
};

} // namespace cli
