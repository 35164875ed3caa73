// search, get and playlist: the engine, the resolve chain and the audio check, with a
// terminal face.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <variant>

#include "cli/commands.h"
#include "cli/terminal.h"
#include "downloader/engine.h"
#include "net/hosts.h"
#include "os/files.h"
#include "os/random.h"
#include "os/stop.h"
#include "os/terminal.h"
#include "os/thread_name.h"
#include "platforms/netease.h"
#include "platforms/registry.h"
#include "resolve/probe.h"
#include "resolve/resolve.h"
#include "resolve/search.h"
#include "util/fs.h"
#include "util/text.h"

namespace cli {
namespace {

using Clock = std::chrono::steady_clock;
using platforms::SearchSong;

const char *platformName(const std::string &code) {
  if (code == "kw") {
    return "KuWo";
  }
  if (code == "kg") {
    return "KuGou";
  }
  if (code == "wy") {
    return "NetEase";
  }
  if (code == "tx") {
    return "QQ";
  }
  return "?";
}

struct GetOptions {
  std::string platform = "all";
  std::string quality = "320k";
  std::string outDir;
  std::string pattern = "{singer} - {name}";
  std::string jobsText = "3";
  int jobs = 3;
  bool noCover = false;
  bool noLyrics = false;
  bool lrc = false;
  bool skipExisting = false;
  bool noCheck = false;
  bool json = false;
};

void addGetOptions(ArgParser &p, GetOptions &o) {
  p.option("-p,--platform", "CODE",
           "all, kw (KuWo), kg (KuGou), wy (NetEase), tx (QQ); default all", &o.platform);
  p.option("-q,--quality", "Q", "flac, 320k or 128k; falls back to lower ones (default 320k)",
           &o.quality);
  p.option("-o,--output", "DIR", "folder for the files (default ~/Music/YorViMusic)", &o.outDir);
  p.option("--name", "PATTERN",
           "file name from {singer}, {name}, {album} (default '{singer} - {name}')", &o.pattern);
  p.option("-j,--jobs", "N", "downloads at once, 1 to 5 (default 3)", &o.jobsText);
  p.flag("--no-cover", "do not embed the cover picture", &o.noCover);
  p.flag("--no-lyrics", "do not embed the lyrics", &o.noLyrics);
  p.flag("--lrc", "also save a .lrc lyrics file beside the song", &o.lrc);
  p.flag("--skip-existing", "skip songs whose file (.mp3 or .flac) is already there",
         &o.skipExisting);
  p.flag("--no-check", "do not check the real audio quality after downloading", &o.noCheck);
  p.flag("--json", "one JSON object per event on standard output", &o.json);
}

bool knownPlatform(const std::string &p) {
  return p == "all" || p == "kw" || p == "kg" || p == "wy" || p == "tx";
}

// The complaint about the options, or nothing; fills the derived fields.
std::optional<std::string> checkGetOptions(GetOptions &o) {
  if (!knownPlatform(o.platform)) {
    return "unknown platform '" + o.platform + "' (all, kw, kg, wy, tx)";
  }
  o.quality = util::toLower(o.quality);
  if (o.quality != "flac" && o.quality != "320k" && o.quality != "128k") {
    return "unknown quality '" + o.quality + "' (flac, 320k, 128k)";
  }
  const auto jobs = parseInteger(o.jobsText, 1, downloader::Engine::kMaxWorkers);
  if (!jobs) {
    return "--jobs must be a number from 1 to 5";
  }
  o.jobs = static_cast<int>(*jobs);
  if (o.outDir.empty()) {
    o.outDir = downloader::defaultDownloadDir();
  }
  return std::nullopt;
}

// Makes the output folder and proves a file can be made in it, so that a dangling link, a
// file or a folder without write access fails before any link is requested. The complaint,
// or nothing.
std::optional<std::string> prepareOutput(const std::string &dir) {
  if (auto made = util::makeDirs(dir, 0755); !made) {
    return "cannot create the folder " + dir + ": " + made.error().text();
  }
  os::FileInfo st;
  if (os::statPath(dir, st) != 0 || st.type != os::FileInfo::Directory) {
    return "cannot use " + dir + ": not a folder";
  }
  unsigned char random[8] = {};
  (void)os::randomBytes(random, sizeof random);
  std::string probe = ".yorvi-write-check-";
  for (unsigned char b : random) {
    probe += "0123456789abcdef"[b >> 4];
    probe += "0123456789abcdef"[b & 15];
  }
  probe = util::joinPath(dir, probe);
  const int fd = os::createOwned(probe, 0600);
  if (fd < 0) {
    return "cannot write in the folder " + dir + ": " + util::errnoText(errno);
  }
  os::closeFile(fd);
  os::removeFile(probe);
  return std::nullopt;
}

// The page's naming rule: the first {singer}, {name} and {album} replaced.
std::string applyPattern(std::string pattern, const SearchSong &s) {
  for (const auto &[key, value] : {std::pair<std::string, std::string>{"{singer}", s.Singer},
                                   {"{name}", s.Name},
                                   {"{album}", s.Album}}) {
    if (const auto at = pattern.find(key); at != std::string::npos) {
      pattern.replace(at, key.size(), value);
    }
  }
  return pattern;
}

platforms::PlatformEnv platformEnv(os::StopToken stop) {
  return platforms::PlatformEnv{net::hosts(), resolve::platformClient(), std::move(stop)};
}

std::string jsonText(std::string_view s) {
  std::string out;
  util::json::appendString(out, s);
  return out;
}

// What a run of downloads reports, in one of three faces: live lines on a terminal, plain
// lines through a pipe, JSON lines on standard output.
class Reporter {
public:
  Reporter(const Context &ctx, bool json)
      : ctx_(ctx), json_(json), live_(!json && ctx.cursorMoves()) {}

  void resolved(int item, const SearchSong &s, const platforms::ResolveResult &r) {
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

  void skipped(int item, const SearchSong &s, const std::string &path) {
    std::lock_guard lock(mu_);
    ++skipped_;
    if (json_) {
      emitLocked("{\"event\":\"skipped\",\"item\":" + std::to_string(item) +
                 ",\"title\":" + jsonText(s.Name) + ",\"singer\":" + jsonText(s.Singer) + "," +
                 pathMembers("path", path) + ",\"reason\":\"exists\"}");
      return;
    }
    messageLocked(mark("-", "33") + " skipped (already there): " + safeText(path));
  }

  // An item whose file another item of this run writes: it is downloaded once.
  void duplicate(int item, const SearchSong &s, int sameAs, const std::string &name) {
    std::lock_guard lock(mu_);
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

  // `code` is the failure's kind, which the JSON names for programs to act on.
  void failed(int item, const std::string &what, const std::string &why, util::ErrorKind code,
              const std::string &taskId = "") {
    std::lock_guard lock(mu_);
    ++failed_;
    rows_.erase(item);
    if (json_) {
      emitLocked("{\"event\":\"failed\",\"item\":" + std::to_string(item) +
                 (taskId.empty() ? "" : ",\"taskId\":" + jsonText(taskId)) +
                 ",\"state\":\"failed\",\"title\":" + jsonText(what) +
                 ",\"error\":" + jsonText(why) + ",\"errorCode\":\"" +
                 std::string(util::errorCodeName(code)) + "\"}");
      return;
    }
    messageLocked(mark("✗", "31") + " failed: " + safeText(what) + ": " + safeText(why));
  }

  void progress(int item, const std::string &title, const downloader::TaskInfo &t) {
    std::lock_guard lock(mu_);
    Row &row = rows_[item];
    const auto now = Clock::now();
    if (row.title.empty()) {
      row.title = safeText(title);
      row.lastAt = now;
    }
    const double dt = std::chrono::duration<double>(now - row.lastAt).count();
    if (dt >= 1.0) {
      row.speed = static_cast<double>(t.DownloadedBytes - row.lastBytes) / dt;
      row.lastBytes = t.DownloadedBytes;
      row.lastAt = now;
      if (json_ && t.Status == downloader::TaskStatus::Downloading) {
        emitLocked("{\"event\":\"progress\",\"item\":" + std::to_string(item) +
                   ",\"taskId\":" + jsonText(t.ID) +
                   ",\"state\":\"downloading\",\"bytes\":" + std::to_string(t.DownloadedBytes) +
                   ",\"total\":" + std::to_string(t.TotalBytes) +
                   ",\"speed\":" + std::to_string(static_cast<long long>(row.speed)) + "}");
      }
    }
    row.bytes = t.DownloadedBytes;
    row.total = t.TotalBytes;
    row.tagging = t.Status == downloader::TaskStatus::Tagging ||
                  t.Status == downloader::TaskStatus::Completed;
  }

  void completed(int item, const downloader::TaskInfo &t) {
    std::lock_guard lock(mu_);
    ++completed_;
    rows_.erase(item);
    std::string verdict;
    if (t.AudioCheck == downloader::AudioCheckState::Done) {
      verdict = audio_check::badgeText(t.AudioReport);
    }
    if (json_) {
      std::string line = "{\"event\":\"completed\",\"item\":" + std::to_string(item) +
                         ",\"taskId\":" + jsonText(t.ID) +
                         ",\"state\":\"completed\",\"bytes\":" + std::to_string(t.DownloadedBytes) +
                         "," + pathMembers("path", t.SavePath);
      if (t.AudioCheck == downloader::AudioCheckState::Done) {
        line += ",\"audioCheck\":";
        audio_check::appendJSON(line, t.AudioReport);
      }
      if (!t.Warning.empty()) {
        line += ",\"warning\":" + jsonText(t.Warning);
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
    if (!t.Warning.empty()) {
      text += "\n  " + mark("!", "33") + " " + safeText(t.Warning);
    }
    messageLocked(text);
  }

  // Redraws the live lines (a terminal only); at most ten times a second by the caller.
  void redraw() {
    std::lock_guard lock(mu_);
    if (live()) {
      drawLocked();
    }
  }

  // No more live lines: those drawn are cleared (unless the terminal hung up) and none is
  // drawn again, so the last message stays the last thing on the terminal.
  void endLive() {
    std::lock_guard lock(mu_);
    clearLocked();
    live_ = false;
    rows_.clear();
  }

  void summary() {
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

  // A line of the program's own, which may quote text from outside.
  void message(const std::string &text) {
    std::lock_guard lock(mu_);
    messageLocked(safeText(text));
  }

  [[nodiscard]] int failedCount() const {
    std::lock_guard lock(mu_);
    return failed_;
  }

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

  static std::string label(const SearchSong &s) {
    return s.Singer.empty() ? s.Name : s.Singer + " - " + s.Name;
  }
  [[nodiscard]] bool live() const { return live_ && ctx_.cursorMoves(); }
  std::string mark(const std::string &symbol, const char *colour) const {
    return ctx_.colour(true) ? std::string("\x1b[") + colour + "m" + symbol + "\x1b[0m" : symbol;
  }
  void emit(const std::string &line) {
    std::lock_guard lock(mu_);
    emitLocked(line);
  }
  static void emitLocked(const std::string &line) { writeOut(line + "\n"); }
  void messageLocked(const std::string &text) {
    clearLocked();
    std::cerr << text << "\n";
    if (live()) {
      drawLocked();
    }
    std::cerr << std::flush;
  }
  // Moves the cursor to the first live line and clears them all.
  void clearLocked() {
    if (!live() || drawn_ == 0) {
      drawn_ = 0;
      return;
    }
    std::cerr << "\x1b[" << drawn_ << "A\r\x1b[J";
    drawn_ = 0;
  }
  void drawLocked() {
    clearLocked();
    // One column short of the terminal: a line that filled it would wrap on some terminals,
    // and a wrapped line is not where the next redraw expects it.
    const int width = std::max(ctx_.columns() - 1, 1);
    for (const auto &[item, row] : rows_) {
      std::cerr << "\r" << rowText(row, width) << "\x1b[K\n";
      ++drawn_;
    }
    std::cerr << std::flush;
  }
  static std::string rowText(const Row &r, int width) {
    std::string stats;
    int percent = -1;
    if (r.tagging) {
      stats = "  tagging";
    } else {
      if (r.total > 0) {
        percent = static_cast<int>(std::clamp(r.bytes * 100 / r.total, 0LL, 100LL));
        stats =
            "  " + std::to_string(percent) + "%  " + sizeText(r.bytes) + "/" + sizeText(r.total);
      } else {
        stats = "  " + sizeText(r.bytes);
      }
      if (r.speed > 0) {
        stats += "  " + sizeText(static_cast<long long>(r.speed)) + "/s";
        if (r.total > r.bytes) {
          stats += "  " + clockText(static_cast<long long>(
                              static_cast<double>(r.total - r.bytes) / r.speed + 0.5));
        }
      }
    }
    const int barWidth = width >= 70 ? 20 : 10;
    std::string bar = "[";
    const int filled = percent < 0 ? (r.tagging ? barWidth : 0) : percent * barWidth / 100;
    for (int i = 0; i < barWidth; ++i) {
      bar += i < filled ? '=' : (i == filled ? '>' : ' ');
    }
    bar += "]";
    const int titleWidth = std::max(8, width - displayWidth(stats) - barWidth - 4);
    return fitWidth(fitWidth(r.title, std::min(titleWidth, std::max(8, displayWidth(r.title)))) +
                        "  " + bar + stats,
                    width, false);
  }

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

struct Item {
  int index = 0; // 1-based, as reported
  SearchSong song;
};

// The qualities to try, the wished one first, as the page's automatic downgrade does.
std::vector<std::string> qualityLadder(const std::string &wished) {
  if (wished == "flac") {
    return {"flac", "320k", "128k"};
  }
  if (wished == "320k") {
    return {"320k", "128k"};
  }
  return {"128k"};
}

// An existing file the item would write (either extension), or "".
std::string existingFile(const GetOptions &o, const SearchSong &s) {
  const std::size_t limit = downloader::fileNameLimit(o.outDir);
  for (const char *format : {"mp3", "flac"}) {
    const std::string name =
        downloader::finalFileName(applyPattern(o.pattern, s), s.Singer, s.Name, format, limit);
    const std::string path = util::joinPath(o.outDir, name);
    if (util::pathExists(path)) {
      return path;
    }
  }
  return {};
}

// The items without those whose file an earlier item writes (the same song asked twice, or
// two songs named alike): each such file is downloaded once and the others are reported.
std::vector<Item> withoutDuplicates(const GetOptions &o, const std::vector<Item> &items,
                                    Reporter &out) {
  const std::size_t limit = downloader::fileNameLimit(o.outDir);
  std::map<std::string, int> firstOf;
  std::vector<Item> unique;
  for (const Item &item : items) {
    const SearchSong &s = item.song;
    std::string name =
        downloader::finalFileName(applyPattern(o.pattern, s), s.Singer, s.Name, "mp3", limit);
    name.resize(name.size() - 4); // the format is not known yet: ".mp3" or ".flac"
    // Case-blind: one file on Windows and macOS file systems.
    const auto [at, fresh] = firstOf.emplace(util::toLower(name), item.index);
    if (fresh) {
      unique.push_back(item);
    } else {
      out.duplicate(item.index, s, at->second, name);
    }
  }
  return unique;
}

int downloadItems(Context &ctx, const GetOptions &o, const std::vector<Item> &all, Reporter &out) {
  if (auto bad = prepareOutput(o.outDir)) {
    out.message(*bad);
    return kFailed;
  }
  const std::vector<Item> items = withoutDuplicates(o, all, out);
  auto engine = downloader::NewEngine(o.jobs);
  const net::HttpClient &probe = resolve::mediaProbeClient();

  std::atomic<std::size_t> next{0};
  auto work = [&](os::StopToken) {
    os::nameThisThread("cli-item");
    while (!ctx.interrupted()) {
      const std::size_t i = next.fetch_add(1);
      if (i >= items.size()) {
        return;
      }
      const Item &item = items[i];
      const SearchSong &s = item.song;
      const std::string what = s.Singer.empty() ? s.Name : s.Singer + " - " + s.Name;
      if (o.skipExisting) {
        if (const std::string path = existingFile(o, s); !path.empty()) {
          out.skipped(item.index, s, path);
          continue;
        }
      }
      util::Result<platforms::ResolveResult> link = util::fail("no link");
      for (const std::string &q : qualityLadder(o.quality)) {
        link = resolve::resolveAudio(ctx.stopToken(), platformEnv(ctx.stopToken()), probe, s.Source,
                                     s.Songmid, s.Name, s.Singer, q);
        if (link || ctx.interrupted()) {
          break;
        }
      }
      if (ctx.interrupted()) {
        return;
      }
      if (!link) {
        out.failed(item.index, what, link.error().text(), link.error().code());
        continue;
      }
      out.resolved(item.index, s, *link);
      downloader::DownloadRequest order;
      order.URL = link->URL;
      order.Title = s.Name;
      order.Singer = s.Singer;
      order.Album = s.Album;
      order.Quality = link->Quality;
      order.Format = link->Format == "flac" || (link->Format.empty() && link->Quality == "flac")
                         ? "flac"
                         : "mp3";
      order.CoverURL = s.Cover;
      order.SaveDir = o.outDir;
      order.FileName = applyPattern(o.pattern, s);
      order.EmbedCover = !o.noCover;
      order.EmbedLyrics = !o.noLyrics;
      order.SaveLrcFile = o.lrc;
      order.Source = s.Source;
      order.Songmid = s.Songmid;
      order.CheckAudio = !o.noCheck;
      const std::string id = engine->Enqueue(order).ID;
      const auto checkDeadline = Clock::now() + std::chrono::seconds(15);
      while (!ctx.interrupted()) {
        auto t = engine->GetTask(id);
        if (!t) {
          break;
        }
        out.progress(item.index, what, *t);
        if (t->Status == downloader::TaskStatus::Failed) {
          out.failed(item.index, what, t->ErrorMsg, t->ErrorCode, id);
          break;
        }
        if (t->Status == downloader::TaskStatus::Cancelled) {
          break;
        }
        // A completed file is reported with its audio check, which may take a moment.
        if (t->Status == downloader::TaskStatus::Completed &&
            (t->AudioCheck != downloader::AudioCheckState::Pending ||
             Clock::now() > checkDeadline)) {
          out.completed(item.index, *t);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
  };
  std::vector<os::Thread> workers;
  for (int i = 0; i < std::min<int>(o.jobs, static_cast<int>(items.size())); ++i) {
    workers.emplace_back(work);
  }
  // The live lines, at most ten redraws a second, until every item is through.
  std::atomic<bool> finished{false};
  os::Thread painter([&](os::StopToken) {
    os::nameThisThread("cli-progress");
    while (!finished.load() && !ctx.interrupted()) {
      out.redraw();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  os::StopCallback onInterrupt(ctx.stopToken(), [&engine] {
    engine->Shutdown(); // transfers stop and their temporary files go
  });
  for (auto &w : workers) {
    w.join();
  }
  finished.store(true);
  painter.join();
  if (ctx.interrupted()) {
    engine->Shutdown();
    out.endLive();
    out.message("interrupted");
    return kInterrupted;
  }
  out.summary();
  engine->Shutdown();
  return out.failedCount() > 0 ? kFailed : 0;
}

platforms::SearchResult searchFor(const Context &ctx, const std::string &platform,
                                  const std::string &keyword, std::int64_t page,
                                  std::int64_t size) {
  auto r = resolve::searchSongs(platformEnv(ctx.stopToken()), platform == "all" ? "" : platform,
                                keyword, page, size);
  // A platform asked alone may answer more hits than were asked for.
  if (size > 0 && std::cmp_greater(r.list.size(), size)) {
    r.list.resize(static_cast<std::size_t>(size));
  }
  return r;
}

// "酷我: 平台请求失败 (HTTP 503)".
std::string failureText(const platforms::SearchFailure &f) {
  return f.name + ": 平台请求失败 (" + f.error + ")";
}

// Whether every platform the search asked failed: then "nothing found" would be untrue.
bool allFailed(const GetOptions &o, const platforms::SearchResult &r) {
  const std::size_t asked = o.platform == "all" ? platforms::all().size() : 1;
  return r.failures.size() >= asked;
}

std::string joinArgs(const std::vector<std::string> &words) {
  std::string out;
  for (const auto &w : words) {
    out += (out.empty() ? "" : " ") + w;
  }
  return std::string(util::trimSpace(out));
}

// Parses the arguments of a downloading command: its positional words, or the exit status
// when parsing ended the command (help shown, usage error).
std::variant<std::vector<std::string>, int> parseDownloading(ArgParser &p, GetOptions &o,
                                                             const std::vector<std::string> &args) {
  auto words = p.parse(args);
  if (!words) {
    return p.fail(words.error());
  }
  if (p.helpShown()) {
    return 0;
  }
  if (auto bad = checkGetOptions(o)) {
    return p.fail(*bad);
  }
  return std::move(*words);
}

} // namespace

int runSearch(Context &ctx, const std::vector<std::string> &args) {
  ArgParser p("search", "[options] KEYWORD...",
              "Searches the platforms and shows the merged hits as a numbered table; on a "
              "terminal it then asks which rows to download.");
  GetOptions o;
  std::string countText = "20";
  std::string pageText = "1";
  std::string downloadList;
  addGetOptions(p, o);
  p.option("-n,--count", "N", "hits per page, 1 to 100 (default 20)", &countText);
  p.option("--page", "P", "page of hits (default 1)", &pageText);
  p.option("--download", "LIST", "download these rows, e.g. 1,3-5 (with the options above)",
           &downloadList);
  auto parsed = parseDownloading(p, o, args);
  if (const int *status = std::get_if<int>(&parsed)) {
    return *status;
  }
  auto *words = &std::get<std::vector<std::string>>(parsed);
  const auto count = parseInteger(countText, 1, 100);
  const auto page = parseInteger(pageText, 1, 10000);
  if (!count || !page) {
    return p.fail(!count ? "--count must be a number from 1 to 100"
                         : "--page must be a positive number");
  }
  const std::string keyword = joinArgs(*words);
  if (keyword.empty()) {
    return p.fail("no KEYWORD given");
  }
  const bool listed = p.given("--download");
  if (listed && util::trimSpace(downloadList).empty()) {
    return p.fail("--download needs rows, e.g. 1,3-5");
  }
  if (listed) {
    if (auto bad = prepareOutput(o.outDir)) {
      std::cerr << safeText(*bad) << "\n";
      return kFailed;
    }
  }
  const platforms::SearchResult found = searchFor(ctx, o.platform, keyword, *page, *count);
  const std::vector<SearchSong> &hits = found.list;
  if (ctx.interrupted()) {
    return kInterrupted;
  }
  std::vector<int> rows;
  if (listed) {
    rows = parseRowList(downloadList, static_cast<int>(hits.size()));
    if (rows.empty() && !hits.empty()) {
      return p.fail("--download: '" + downloadList + "' names no rows of 1-" +
                    std::to_string(hits.size()));
    }
  }
  if (o.json && !listed) {
    util::json::Value list = util::json::Value::array();
    for (const auto &s : hits) {
      list.push_back(platforms::toJSON(s));
    }
    util::json::Value v = util::json::Value::object();
    v["list"] = std::move(list);
    v["total"] = hits.size();
    if (!found.failures.empty()) {
      util::json::Value failures = util::json::Value::array();
      for (const auto &f : found.failures) {
        util::json::Value one = util::json::Value::object();
        one["source"] = f.source;
        one["platform"] = f.name;
        one["error"] = f.error;
        failures.push_back(std::move(one));
      }
      v["failures"] = std::move(failures);
    }
    writeOut(util::json::encode(v) + "\n");
  } else if (!o.json) {
    std::vector<std::vector<std::string>> table;
    int n = 0;
    for (const auto &s : hits) {
      std::string types;
      for (const auto &t : s.Types) {
        types += (types.empty() ? "" : " ") + t;
      }
      table.push_back({std::to_string(++n), platformName(s.Source), safeText(s.Name),
                       safeText(s.Singer), safeText(s.Album), clockText(s.Duration),
                       safeText(types)});
    }
    if (!table.empty()) {
      writeOut(renderTable({"#", "Platform", "Title", "Singer", "Album", "Time", "Quality"}, table,
                           {false, true, true, true, true, false, true},
                           ctx.stdoutIsTerminal() ? ctx.columns() : 0));
    }
  }
  for (const auto &f : found.failures) {
    std::cerr << safeText(failureText(f)) << "\n";
  }
  if (hits.empty()) {
    if (!allFailed(o, found)) {
      std::cerr << "nothing found for '" << safeText(keyword) << "'\n";
    }
    return kFailed;
  }
  if (!listed && !o.json && ctx.stdinIsTerminal() && ctx.stderrIsTerminal()) {
    std::cerr << "Download which rows? (e.g. 1,3-5; Enter for none): " << std::flush;
    const std::optional<std::string> line = os::readLine(ctx.stopToken());
    if (ctx.interrupted()) {
      std::cerr << "\n";
      return kInterrupted;
    }
    const std::string answer = line.value_or("");
    if (util::trimSpace(answer).empty()) {
      return 0;
    }
    rows = parseRowList(answer, static_cast<int>(hits.size()));
    if (rows.empty()) {
      std::cerr << "'" << safeText(answer) << "' names no rows of 1-" << hits.size() << "\n";
      return kUsage;
    }
  }
  if (rows.empty()) {
    return 0;
  }
  std::vector<Item> items;
  for (int r : rows) {
    items.push_back(Item{r, hits[static_cast<std::size_t>(r - 1)]});
  }
  Reporter out(ctx, o.json);
  return downloadItems(ctx, o, items, out);
}

int runGet(Context &ctx, const std::vector<std::string> &args) {
  ArgParser p("get", "[options] QUERY...",
              "Searches each QUERY (a song, or 'singer song') and downloads its first hit.");
  GetOptions o;
  addGetOptions(p, o);
  auto parsed = parseDownloading(p, o, args);
  if (const int *status = std::get_if<int>(&parsed)) {
    return *status;
  }
  auto *queries = &std::get<std::vector<std::string>>(parsed);
  std::erase_if(*queries, [](const std::string &q) { return util::trimSpace(q).empty(); });
  if (queries->empty()) {
    return p.fail("no QUERY given");
  }
  if (auto bad = prepareOutput(o.outDir)) {
    std::cerr << safeText(*bad) << "\n";
    return kFailed;
  }
  Reporter out(ctx, o.json);
  std::vector<Item> items;
  int index = 0;
  bool missing = false;
  for (const std::string &q : *queries) {
    ++index;
    const auto found = searchFor(ctx, o.platform, std::string(util::trimSpace(q)), 1, 10);
    if (ctx.interrupted()) {
      return kInterrupted;
    }
    if (found.list.empty()) {
      std::string why;
      for (const auto &f : found.failures) {
        why += (why.empty() ? "" : "; ") + failureText(f);
      }
      const bool answered = !allFailed(o, found);
      if (answered) {
        why += (why.empty() ? "" : "; ") + std::string("nothing found");
      }
      out.failed(index, q, why, answered ? util::ErrorKind::NoLink : util::ErrorKind::Network);
      missing = true;
      continue;
    }
    items.push_back(Item{index, found.list.front()});
  }
  const int status = items.empty() ? (out.summary(), kFailed) : downloadItems(ctx, o, items, out);
  return status == 0 && missing ? kFailed : status;
}

int runPlaylist(Context &ctx, const std::vector<std::string> &args) {
  ArgParser p("playlist", "[options] ID-OR-LINK",
              "Downloads every track of a NetEase Cloud Music playlist (a number or a share "
              "link).");
  GetOptions o;
  addGetOptions(p, o);
  auto parsed = parseDownloading(p, o, args);
  if (const int *status = std::get_if<int>(&parsed)) {
    return *status;
  }
  auto *words = &std::get<std::vector<std::string>>(parsed);
  if (words->size() != 1) {
    return p.fail(words->empty() ? "no playlist given" : "one playlist at a time");
  }
  // A bare number, or a share link's "id=123" or "/playlist/123".
  const std::string &input = words->front();
  auto digitsAt = [&input](std::size_t at) {
    std::string d;
    for (std::size_t i = at; i < input.size() && input[i] >= '0' && input[i] <= '9'; ++i) {
      d += input[i];
    }
    return d;
  };
  std::string id;
  if (!input.empty() && digitsAt(0).size() == input.size()) {
    id = input;
  } else if (const auto q = input.find("id="); q != std::string::npos) {
    id = digitsAt(q + 3);
  } else if (const auto p2 = input.find("/playlist/"); p2 != std::string::npos) {
    id = digitsAt(p2 + 10);
  }
  if (id.empty() || id.size() > 20) {
    return p.fail("'" + input + "' names no playlist id");
  }
  if (auto bad = prepareOutput(o.outDir)) {
    std::cerr << safeText(*bad) << "\n";
    return kFailed;
  }
  auto tracks = platforms::netEasePlaylist(platformEnv(ctx.stopToken()), id);
  if (ctx.interrupted()) {
    return kInterrupted;
  }
  Reporter out(ctx, o.json);
  if (!tracks) {
    out.message("cannot read playlist " + id + ": " + tracks.error().text());
    return kFailed;
  }
  std::vector<Item> items;
  int index = 0;
  for (const auto &t : *tracks) {
    items.push_back(Item{++index, t});
  }
  if (items.empty()) {
    out.message("playlist " + id + " has no tracks");
    return kFailed;
  }
  if (!o.json) {
    out.message("playlist " + id + ": " + std::to_string(items.size()) + " tracks");
  }
  return downloadItems(ctx, o, items, out);
}

} // namespace cli
