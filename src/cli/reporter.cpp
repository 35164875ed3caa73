/*
 * Turns the events of a download run into JSON lines, or into text on standard error with
 * redrawable rows beneath it. Progress reports only refresh an item's entry in rows_; redraw or
 * the next message puts it on screen, and completion or failure removes it. mu_ guards the rows,
 * the counters and drawn_, and the methods ending in Locked expect the caller to hold it. Any text
 * written between the rows must first clear them, since drawn_ records how many lines the cursor
 * has to climb.
 */
#include "cli/reporter.h"

#include <algorithm>
#include <iostream>
#include <mutex>

#include "audio_check/analysis.h"
#include "cli/terminal.h"

namespace cli {
namespace {

using platforms::SearchSong;

std::string jsonText(std::string_view s) {
  std::string out;
  util::json::appendString(out, s);
  return out;
}

} // namespace

// Takes no lock itself, because emit and message each do. With live rows on, nothing is printed
// here.
void Reporter::resolved(int item, const SearchSong &s, const platforms::ResolveResult &r) {
  if (json_) {
    emit("{\"event\":\"resolved\",\"item\":" + std::to_string(item) +
         ",\"title\":" + jsonText(s.Name) + ",\"singer\":" + jsonText(s.Singer) +
         ",\"source\":" + jsonText(s.Source) + ",\"quality\":" + jsonText(r.Quality) +
         ",\"format\":" + jsonText(r.Format) + ",\"resolver\":" + jsonText(r.Resolver) + "}");
    return;
  }
  if (!live_) {
    message("resolved: " + label(s) + " (" + r.Quality + ", " + r.Resolver + ")");
  }
}

void Reporter::skipped(int item, const SearchSong &s, const std::string &path) {
  std::lock_guard lock(mu_);
  ++skipped_;
  if (json_) {
    emitLocked("{\"event\":\"skipped\",\"item\":" + std::to_string(item) +
               ",\"title\":" + jsonText(s.Name) + ",\"singer\":" + jsonText(s.Singer) + "," +
               pathMembers("path", path) + ",\"reason\":\"exists\"}");
    return;
  }
  // safeText wraps only the quoted path, as messageLocked prints what it is given and mark may
  // have added escape codes.
  messageLocked(mark("-", "33") + " skipped (already there): " + safeText(path));
}

void Reporter::duplicate(int item, const SearchSong &s, int sameAs, const std::string &name) {
  std::lock_guard lock(mu_);
  // Duplicates share the skipped count and the "skipped" event; in JSON only the reason, and
  // sameAs, tell them apart.
  ++skipped_;
  if (json_) {
    emitLocked("{\"event\":\"skipped\",\"item\":" + std::to_string(item) +
               ",\"title\":" + jsonText(s.Name) + ",\"singer\":" + jsonText(s.Singer) +
               ",\"name\":" + jsonText(name) +
               ",\"reason\":\"duplicate\",\"sameAs\":" + std::to_string(sameAs) + "}");
    return;
  }
  messageLocked(mark("-", "33") + " skipped (same file as item " + std::to_string(sameAs) +
                "): " + safeText(name));
}

void Reporter::failed(int item, const std::string &what, const std::string &why,
                      util::ErrorKind code, const std::string &taskId) {
  std::lock_guard lock(mu_);
  ++failed_;
  // The row goes before the message is printed, because messageLocked redraws whatever rows
  // remain.
  rows_.erase(item);
  if (json_) {
    emitLocked("{\"event\":\"failed\",\"item\":" + std::to_string(item) +
               (taskId.empty() ? "" : ",\"taskId\":" + jsonText(taskId)) +
               ",\"state\":\"failed\",\"title\":" + jsonText(what) + ",\"error\":" + jsonText(why) +
               ",\"errorCode\":\"" + std::string(util::errorCodeName(code)) + "\"}");
    return;
  }
  messageLocked(mark("✗", "31") + " failed: " + safeText(what) + ": " + safeText(why));
}

void Reporter::progress(int item, const std::string &title, const downloader::TaskInfo &t) {
  std::lock_guard lock(mu_);
  Row &row = rows_[item];
  const auto now = Clock::now();
  // An empty title marks a row just created by the lookup above. Setting lastAt here makes its
  // first interval zero, where a default time point would give a meaningless one.
  if (row.title.empty()) {
    row.title = safeText(title);
    row.lastAt = now;
  }
  const double dt = std::chrono::duration<double>(now - row.lastAt).count();
  // Speed is an average over at least one second: 3,000,000 new bytes in 1.5 s give 2,000,000 per
  // second. Between samples the old value stands. The same test limits JSON progress to about one
  // line a second per item.
  if (dt >= 1.0) {
    row.speed = static_cast<double>(t.DownloadedBytes - row.lastBytes) / dt;
    row.lastBytes = t.DownloadedBytes;
    row.lastAt = now;
    if (json_ && t.Status == downloader::TaskStatus::Downloading) {
      emitLocked("{\"event\":\"progress\",\"item\":" + std::to_string(item) +
                 ",\"taskId\":" + jsonText(t.ID) + ",\"state\":\"downloading\",\"bytes\":" +
                 std::to_string(t.DownloadedBytes) + ",\"total\":" + std::to_string(t.TotalBytes) +
                 ",\"speed\":" + std::to_string(static_cast<long long>(row.speed)) + "}");
    }
  }
  row.bytes = t.DownloadedBytes;
  row.total = t.TotalBytes;
  // Completed counts as tagging too, so the row keeps its full bar until completed() erases it.
  row.tagging =
      t.Status == downloader::TaskStatus::Tagging || t.Status == downloader::TaskStatus::Completed;
}

void Reporter::completed(int item, const downloader::TaskInfo &t) {
  std::lock_guard lock(mu_);
  ++completed_;
  rows_.erase(item);
  std::string verdict;
  if (t.audioCheck == downloader::AudioCheckState::Done) {
    verdict = audio_check::badgeText(t.audioReport);
  }
  if (json_) {
    std::string line = "{\"event\":\"completed\",\"item\":" + std::to_string(item) +
                       ",\"taskId\":" + jsonText(t.ID) +
                       ",\"state\":\"completed\",\"bytes\":" + std::to_string(t.DownloadedBytes) +
                       "," + pathMembers("path", t.SavePath);
    if (t.audioCheck == downloader::AudioCheckState::Done) {
      line += ",\"audioCheck\":";
      audio_check::appendJSON(line, t.audioReport);
    }
    if (!t.warning.empty()) {
      line += ",\"warning\":" + jsonText(t.warning);
    }
    emitLocked(line + "}");
    return;
  }
  std::string text =
      mark("✓", "32") + " " + safeText(t.SavePath) + " (" + sizeText(t.DownloadedBytes);
  if (!verdict.empty()) {
    text += ", " + verdict;
  }
  text += ")";
  if (!t.warning.empty()) {
    text += "\n  " + mark("!", "33") + " " + safeText(t.warning);
  }
  messageLocked(text);
}

void Reporter::redraw() {
  std::lock_guard lock(mu_);
  if (live()) {
    drawLocked();
  }
}

void Reporter::endLive() {
  std::lock_guard lock(mu_);
  // Clearing has to come before live_ turns false; afterwards clearLocked would merely reset
  // drawn_ and leave the rows on screen.
  clearLocked();
  live_ = false;
  rows_.clear();
}

void Reporter::summary() {
  std::lock_guard lock(mu_);
  if (json_) {
    emitLocked("{\"event\":\"summary\",\"completed\":" + std::to_string(completed_) +
               ",\"skipped\":" + std::to_string(skipped_) +
               ",\"failed\":" + std::to_string(failed_) + "}");
    return;
  }
  clearLocked();
  std::string text = std::to_string(completed_) + " downloaded";
  if (skipped_ > 0) {
    text += ", " + std::to_string(skipped_) + " skipped";
  }
  if (failed_ > 0) {
    text += ", " + std::to_string(failed_) + " failed";
  }
  std::cerr << text << "\n" << std::flush;
}

void Reporter::message(const std::string &text) {
  std::lock_guard lock(mu_);
  messageLocked(safeText(text));
}

int Reporter::failedCount() const {
  std::lock_guard lock(mu_);
  return failed_;
}

std::string Reporter::label(const SearchSong &s) {
  return s.Singer.empty() ? s.Name : s.Singer + " - " + s.Name;
}

std::string Reporter::mark(const std::string &symbol, const char *colour) const {
  return ctx_.colour(true) ? std::string("\x1b[") + colour + "m" + symbol + "\x1b[0m" : symbol;
}

void Reporter::emit(const std::string &line) {
  std::lock_guard lock(mu_);
  emitLocked(line);
}

void Reporter::emitLocked(const std::string &line) {
  writeOut(line + "\n");
}

// Lifts the live rows off, prints the text where they began, then draws them again below it.
void Reporter::messageLocked(const std::string &text) {
  clearLocked();
  std::cerr << text << "\n";
  if (live()) {
    drawLocked();
  }
  std::cerr << std::flush;
}

void Reporter::clearLocked() {
  // With nothing drawn the escape must not be sent: many terminals read a count of 0 as 1 and
  // would climb over an earlier message.
  if (!live() || drawn_ == 0) {
    drawn_ = 0;
    return;
  }
  std::cerr << "\x1b[" << drawn_ << "A\r\x1b[J";
  drawn_ = 0;
}

void Reporter::drawLocked() {
  clearLocked();
  // One column short of the terminal: a line that filled it would wrap on some terminals,
  // and a wrapped line is not where the next redraw expects it.
  const int width = std::max(ctx_.columns() - 1, 1);
  for (const auto &[item, row] : rows_) {
    std::cerr << "\r" << rowText(row, width) << "\x1b[K\n";
    // Each row ends in a newline, so the cursor rests just below the last one and drawn_ is
    // exactly the distance back up.
    ++drawn_;
  }
  std::cerr << std::flush;
}

std::string Reporter::rowText(const Row &r, int width) {
  std::string stats;
  // Stays -1 when the total is unknown or the item is tagging, which the bar below tells apart.
  int percent = -1;
  if (r.tagging) {
    stats = "  tagging";
  } else {
    if (r.total > 0) {
      // The clamp keeps the figure within 0 to 100 even if more bytes arrive than the total
      // announced.
      percent = static_cast<int>(std::clamp(r.bytes * 100 / r.total, 0LL, 100LL));
      stats = "  " + std::to_string(percent) + "%  " + sizeText(r.bytes) + "/" + sizeText(r.total);
    } else {
      stats = "  " + sizeText(r.bytes);
    }
    if (r.speed > 0) {
      stats += "  " + sizeText(static_cast<long long>(r.speed)) + "/s";
      if (r.total > r.bytes) {
        // Seconds left, rounded to nearest by the added 0.5: 5,000,000 bytes at 2,000,000 per
        // second is 2.5, shown as 3.
        stats += "  " + clockText(static_cast<long long>(
                            static_cast<double>(r.total - r.bytes) / r.speed + 0.5));
      }
    }
  }
  const int barWidth = width >= 70 ? 20 : 10;
  std::string bar = "[";
  // At 45 percent of a 20-cell bar, filled is 9: nine '=', a '>' and ten spaces. At 100 percent or
  // when tagging, filled equals barWidth and no '>' appears; with an unknown total the '>' stays
  // in the first cell.
  const int filled = percent < 0 ? (r.tagging ? barWidth : 0) : percent * barWidth / 100;
  for (int i = 0; i < barWidth; ++i) {
    bar += i < filled ? '=' : (i == filled ? '>' : ' ');
  }
  bar += "]";
  // The 4 covers two brackets and the two spaces after the title. With width 79, stats of 30
  // columns and a bar of 20, the title may take 25. The floor of 8 can push the sum past width on
  // a narrow terminal, hence the outer fitWidth on the whole line.
  const int titleWidth = std::max(8, width - displayWidth(stats) - barWidth - 4);
  return fitWidth(fitWidth(r.title, std::min(titleWidth, std::max(8, displayWidth(r.title)))) +
                      "  " + bar + stats,
                  width, false);
}

} // namespace cli
