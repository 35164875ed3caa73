// search, get and playlist: the engine, the resolve chain and the audio check, with a
// terminal face.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <map>
#include <thread>
#include <utility>
#include <variant>

#include "cli/commands.h"
#include "cli/reporter.h"
#include "cli/terminal.h"
#include "downloader/engine.h"
#include "downloader/rules.h"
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

using platforms::SearchSong;

// The platform's name in the table of hits.
std::string_view platformName(const std::string &code) {
  // A code the registry does not know is shown as "?" so the table still gets its row.
  const platforms::Platform *p = platforms::find(code);
  return p != nullptr ? p->latinName() : "?";
}

// "1 to 5": the downloads a run may have at once.
std::string jobsRange() {
  return std::to_string(downloader::kMinJobs) + " to " + std::to_string(downloader::kMaxJobs);
}

// What the downloading commands share. ArgParser writes into these fields through pointers, so the
// object must stay where it is until parsing is over.
struct GetOptions {
  std::string platform = "all";
  std::string quality{downloader::kDefaultQuality};
  std::string outDir;
  std::string pattern{downloader::kDefaultNamePattern};
  // The raw text of --jobs; the number in jobs matches it only after checkGetOptions has run.
  std::string jobsText = std::to_string(downloader::kDefaultJobs);
  int jobs = downloader::kDefaultJobs;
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
  // Reads jobsText for the help text, so this has to run while the field still holds its default,
  // before parsing.
  p.option("-j,--jobs", "N", "downloads at once, " + jobsRange() + " (default " + o.jobsText + ")",
           &o.jobsText);
  p.flag("--no-cover", "do not embed the cover picture", &o.noCover);
  p.flag("--no-lyrics", "do not embed the lyrics", &o.noLyrics);
  p.flag("--lrc", "also save a .lrc lyrics file beside the song", &o.lrc);
  p.flag("--skip-existing", "skip songs whose file (.mp3 or .flac) is already there",
         &o.skipExisting);
  p.flag("--no-check", "do not check the real audio quality after downloading", &o.noCheck);
  p.flag("--json", "one JSON object per event on standard output", &o.json);
}

bool knownPlatform(const std::string &p) {
  // "all" is accepted beside the registry's codes; searchFor later turns it into an empty platform
  // code.
  return p == "all" || platforms::find(p) != nullptr;
}

// The complaint about the options, or nothing; fills the derived fields.
std::optional<std::string> checkGetOptions(GetOptions &o) {
  if (!knownPlatform(o.platform)) {
    return "unknown platform '" + o.platform + "' (all, kw, kg, wy, tx)";
  }
  // Lower-cased before the test, so "FLAC" is accepted and later code sees a single spelling. The
  // platform code, in contrast, is compared as typed.
  o.quality = util::toLower(o.quality);
  if (!downloader::knownQuality(o.quality)) {
    return "unknown quality '" + o.quality + "' (flac, 320k, 128k)";
  }
  const auto jobs = parseInteger(o.jobsText, downloader::kMinJobs, downloader::kMaxJobs);
  if (!jobs) {
    return "--jobs must be a number from " + jobsRange();
  }
  o.jobs = static_cast<int>(*jobs);
  // Covers both a missing --output and one given an empty value.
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
  // A random name keeps two runs that test the same folder at once from colliding. Eight bytes
  // become sixteen hex digits, the high half of each byte first: 3F is written "3f".
  unsigned char random[8] = {};
  (void)os::randomBytes(random, sizeof random);
  std::string probe = ".yorvi-write-check-";
  for (unsigned char b : random) {
    probe += "0123456789abcdef"[b >> 4];
    probe += "0123456789abcdef"[b & 15];
  }
  probe = util::joinPath(dir, probe);
  // Actually creating a file answers the question for the file system at hand, which permission
  // bits alone may not do.
  const int fd = os::createOwned(probe, 0600);
  if (fd < 0) {
    return "cannot write in the folder " + dir + ": " + util::errnoText(errno);
  }
  // Closed before removal, because Windows can refuse to delete a file that is still open.
  os::closeFile(fd);
  os::removeFile(probe);
  return std::nullopt;
}

// The name the pattern gives the song, as its order carries it.
std::string patternName(const GetOptions &o, const SearchSong &s) {
  return downloader::applyNamePattern(o.pattern, s.Singer, s.Name, s.Album);
}

// The file the song's order is given (see normaliseOrder) in the format, fitted to `limit`.
std::string itemFileName(const GetOptions &o, const SearchSong &s, std::string_view format,
                         std::size_t limit) {
  // Three steps: the pattern gives a name, baseFileName works on it, and finalFileName adds the
  // format within the limit. existingFile and withoutDuplicates both come through here, so they
  // agree on what a song's file is called.
  return downloader::finalFileName(downloader::baseFileName(patternName(o, s), s.Singer, s.Name),
                                   s.Singer, s.Name, format, limit);
}

platforms::PlatformEnv platformEnv(os::StopToken stop) {
  return platforms::PlatformEnv{net::hosts(), resolve::platformClient(), std::move(stop)};
}

// Pairs a song with the number the user knows it by: a table row, the position of a query or the
// position in a playlist. The number may differ from the item's place in the vector.
struct Item {
  int index = 0; // 1-based, as reported
  SearchSong song;
};

// An existing file the item would write (either extension), or "".
std::string existingFile(const GetOptions &o, const SearchSong &s) {
  const std::size_t limit = downloader::fileNameLimit(o.outDir);
  // Both formats are tried because this runs before the link is resolved, when the real one is
  // still unknown. If both files exist, the .mp3 is the one reported.
  for (const char *format : {"mp3", "flac"}) {
    const std::string name = itemFileName(o, s, format, limit);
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
  // Maps a lower-cased file name without extension to the number of the item that claimed it
  // first.
  std::map<std::string, int> firstOf;
  std::vector<Item> unique;
  for (const Item &item : items) {
    const SearchSong &s = item.song;
    std::string name = itemFileName(o, s, "mp3", limit);
    // Cuts the four characters of ".mp3", so "A - B.mp3" becomes "A - B" and an MP3 and a FLAC of
    // the same song count as one file. The 4 must match the format requested on the line above.
    name.resize(name.size() - 4); // the format is not known yet: ".mp3" or ".flac"
    // Case-blind: one file on Windows and macOS file systems.
    const auto [at, fresh] = firstOf.emplace(util::toLower(name), item.index);
    if (fresh) {
      unique.push_back(item);
    } else {
      // Passes the number of the earlier item as well, so the report can say which one the song
      // repeats.
      out.duplicate(item.index, s, at->second, name);
    }
  }
  return unique;
}

// The song's link: the wished quality first, then each lower one.
util::Result<platforms::ResolveResult> resolveItem(const Context &ctx, const GetOptions &o,
                                                   const SearchSong &s) {
  // This error survives only if the ladder is empty; otherwise the last attempt's error is
  // returned.
  util::Result<platforms::ResolveResult> link = util::fail("no link");
  for (const std::string &q : downloader::qualityLadder(o.quality)) {
    link = resolve::resolveAudio(ctx.stopToken(), platformEnv(ctx.stopToken()),
                                 resolve::mediaProbeClient(), s.Source, s.Songmid, s.Name, s.Singer,
                                 q);
    // The first quality that yields a link wins. An interrupt also ends the loop, as further
    // attempts would be stopped too.
    if (link || ctx.interrupted()) {
      break;
    }
  }
  return link;
}

// The song's order as the page would send it; normaliseOrder makes it the engine's.
downloader::DownloadRequest orderFor(const GetOptions &o, const SearchSong &s,
                                     const platforms::ResolveResult &link) {
  downloader::DownloadRequest order;
  order.URL = link.URL;
  order.Title = s.Name;
  order.Singer = s.Singer;
  order.Album = s.Album;
  order.Quality = link.Quality;
  // A link that names no format is taken as FLAC only when its quality says so; in other cases the
  // link's format is passed on, even if empty.
  order.Format = link.Format.empty() && link.Quality == "flac" ? "flac" : link.Format;
  order.CoverURL = s.Cover;
  order.SaveDir = o.outDir;
  order.FileName = patternName(o, s);
  order.EmbedCover = !o.noCover;
  order.EmbedLyrics = !o.noLyrics;
  order.SaveLrcFile = o.lrc;
  order.Source = s.Source;
  order.Songmid = s.Songmid;
  order.checkAudio = !o.noCheck;
  return order;
}

// Reports the task's progress until it has ended; a completed file with its audio check,
// which may take a moment.
void followTask(const Context &ctx, const downloader::Engine &engine, const std::string &id,
                int item, const std::string &what, Reporter &out) {
  const auto checkDeadline = Reporter::Clock::now() + std::chrono::seconds(15);
  while (!ctx.interrupted()) {
    auto t = engine.getTask(id);
    // A task the engine no longer knows ends the wait without a report.
    if (!t) {
      return;
    }
    // Called before the state is examined, so the final state reaches the live display as well.
    out.progress(item, what, *t);
    if (t->Status == downloader::TaskStatus::Failed) {
      out.failed(item, what, t->ErrorMsg, t->errorCode, id);
      return;
    }
    // A cancelled task ends silently: it is neither a success nor a failure in the counts made
    // here.
    if (t->Status == downloader::TaskStatus::Cancelled) {
      return;
    }
    if (t->Status == downloader::TaskStatus::Completed &&
        (t->audioCheck != downloader::AudioCheckState::Pending ||
         Reporter::Clock::now() > checkDeadline)) {
      out.completed(item, *t);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// One item from its link to its reported end; after an interrupt it ends without a report.
void downloadItem(const Context &ctx, const GetOptions &o, downloader::Engine &engine,
                  const Item &item, Reporter &out) {
  const SearchSong &s = item.song;
  const std::string what = Reporter::label(s);
  if (o.skipExisting) {
    // Tested before resolving, so a song already on disk costs no link request.
    if (const std::string path = existingFile(o, s); !path.empty()) {
      out.skipped(item.index, s, path);
      return;
    }
  }
  const auto link = resolveItem(ctx, o, s);
  // Comes before the link is examined, since an interrupt can make resolving fail and that should
  // not be reported as the song's failure.
  if (ctx.interrupted()) {
    return;
  }
  if (!link) {
    out.failed(item.index, what, link.error().text(), link.error().code());
    return;
  }
  out.resolved(item.index, s, *link);
  downloader::DownloadRequest order = orderFor(o, s, *link);
  // normaliseOrder changes the order in place and returns a text only when it refuses it. Nothing
  // has been queued at that point, so reporting the refusal is enough.
  if (auto refused = downloader::normaliseOrder(order, o.outDir)) {
    out.failed(item.index, what, *refused, util::ErrorKind::Generic);
    return;
  }
  // Blocks this worker until its task has ended, so a worker has at most one task in the engine at
  // a time. The order is moved away here and must not be used afterwards.
  followTask(ctx, engine, engine.Enqueue(std::move(order)).ID, item.index, what, out);
}

// Runs `work` on `threads` threads and redraws the live lines, at most ten times a second,
// until every one has returned. An interrupt shuts the engine down: transfers stop and their
// temporary files go.
void runWorkers(const Context &ctx, int threads, downloader::Engine &engine, Reporter &out,
                const std::function<void()> &work) {
  std::vector<os::Thread> workers;
  for (int i = 0; i < threads; ++i) {
    // The threads hold `work` by reference, which is sound because they are joined before this
    // function returns.
    workers.emplace_back([&work](os::StopToken) { work(); });
  }
  // Declared before the painter, which reads it from another thread until it is joined.
  std::atomic<bool> finished{false};
  os::Thread painter([&](os::StopToken) {
    os::nameThisThread("cli-progress");
    while (!finished.load() && !ctx.interrupted()) {
      out.redraw();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  // Refers to the engine for as long as this function runs, so the caller must keep the engine
  // alive across the call, as downloadItems does.
  os::StopCallback onInterrupt(ctx.stopToken(), [&engine] { engine.Shutdown(); });
  for (auto &w : workers) {
    w.join();
  }
  // Set only after the last worker has returned, so the live lines keep moving while any item is
  // in progress. Joining the painter then makes sure nothing redraws over the text the caller
  // prints next.
  finished.store(true);
  painter.join();
}

int downloadItems(Context &ctx, const GetOptions &o, const std::vector<Item> &all, Reporter &out) {
  // runSearch has not tested the folder when the rows were picked at the prompt, so the test is
  // made here for all callers.
  if (auto bad = prepareOutput(o.outDir)) {
    out.message(*bad);
    return kFailed;
  }
  const std::vector<Item> items = withoutDuplicates(o, all, out);
  auto engine = downloader::NewEngine(o.jobs);
  // Shared counter that gives out the items: fetch_add hands each index to exactly one worker, so
  // no lock is needed. Workers that find it past the end just return.
  std::atomic<std::size_t> next{0};
  // No more threads than items: 5 jobs for 2 songs start 2 workers.
  runWorkers(ctx, std::min<int>(o.jobs, static_cast<int>(items.size())), *engine, out, [&] {
    os::nameThisThread("cli-item");
    while (!ctx.interrupted()) {
      const std::size_t i = next.fetch_add(1);
      if (i >= items.size()) {
        return;
      }
      downloadItem(ctx, o, *engine, items[i], out);
    }
  });
  // An interrupted run prints no summary and returns kInterrupted even if some items had already
  // failed.
  if (ctx.interrupted()) {
    engine->Shutdown();
    out.endLive();
    out.message("interrupted");
    return kInterrupted;
  }
  out.summary();
  engine->Shutdown();
  // Skipped and duplicate items do not by themselves make the run a failure; the reporter's count
  // of failed ones decides.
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
  // For "all" the number of registered platforms is the yardstick, otherwise 1. With four
  // platforms, three failures still mean that one answered.
  const std::size_t asked = o.platform == "all" ? platforms::all().size() : 1;
  return r.failures.size() >= asked;
}

// Lets a keyword be typed without quotes: the words foo and bar become "foo bar". Words made only
// of blanks collapse to "", which runSearch refuses.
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
  // Looked at before the options are validated, because parse stops at the help option with the
  // rest unread.
  if (p.helpShown()) {
    return 0;
  }
  if (auto bad = checkGetOptions(o)) {
    return p.fail(*bad);
  }
  return std::move(*words);
}

// The hits as one JSON object: the list, its size and the platforms that failed.
std::string hitsJSON(const platforms::SearchResult &found) {
  util::json::Value list = util::json::Value::array();
  for (const auto &s : found.list) {
    list.push_back(platforms::toJSON(s));
  }
  util::json::Value v = util::json::Value::object();
  v["list"] = std::move(list);
  // Counts the hits in this answer, not what the platforms may hold beyond the page.
  v["total"] = found.list.size();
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
  return util::json::encode(v) + "\n";
}

// The numbered table of the hits, cut to the terminal; "" when there are none.
std::string hitsTable(const Context &ctx, const std::vector<SearchSong> &hits) {
  std::vector<std::vector<std::string>> table;
  int n = 0;
  for (const auto &s : hits) {
    std::string types;
    for (const auto &t : s.Types) {
      types += (types.empty() ? "" : " ") + t;
    }
    table.push_back({std::to_string(++n), std::string(platformName(s.Source)), safeText(s.Name),
                     safeText(s.Singer), safeText(s.Album), clockText(s.Duration),
                     safeText(types)});
  }
  // Returning "" lets showHits print nothing instead of a header without rows.
  if (table.empty()) {
    return "";
  }
  return renderTable({"#", "Platform", "Title", "Singer", "Album", "Time", "Quality"}, table,
                     {false, true, true, true, true, false, true},
                     ctx.stdoutIsTerminal() ? ctx.columns() : 0);
}

// The hits on standard output (as JSON unless rows to download were given, or as the
// table) and each platform that failed on standard error.
void showHits(const Context &ctx, const GetOptions &o, bool listed,
              const platforms::SearchResult &found) {
  // With both --json and --download neither branch runs, which leaves standard output to the event
  // lines of the downloads.
  if (o.json && !listed) {
    writeOut(hitsJSON(found));
  } else if (!o.json) {
    if (const std::string table = hitsTable(ctx, found.list); !table.empty()) {
      writeOut(table);
    }
  }
  for (const auto &f : found.failures) {
    std::cerr << safeText(failureText(f)) << "\n";
  }
}

// Asks on the terminal which of the `hits` rows to download: the rows (none for Enter), or
// the exit status when the answer ends the command.
std::variant<std::vector<int>, int> askRows(const Context &ctx, std::size_t hits) {
  // The question goes to standard error, so standard output carries the table alone.
  std::cerr << "Download which rows? (e.g. 1,3-5; Enter for none): " << std::flush;
  const std::optional<std::string> line = os::readLine(ctx.stopToken());
  // Tested before the answer is used: a read ended by an interrupt could otherwise look like a
  // plain Enter.
  if (ctx.interrupted()) {
    std::cerr << "\n";
    return kInterrupted;
  }
  // No line at all, as at the end of the input, is treated like Enter and picks nothing.
  const std::string answer = line.value_or("");
  if (util::trimSpace(answer).empty()) {
    return std::vector<int>{};
  }
  std::vector<int> rows = parseRowList(answer, static_cast<int>(hits));
  if (rows.empty()) {
    std::cerr << "'" << safeText(answer) << "' names no rows of 1-" << hits << "\n";
    return kUsage;
  }
  return rows;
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
  // An int in the variant means that parsing has already ended the command, with this as its exit
  // status.
  if (const int *status = std::get_if<int>(&parsed)) {
    return *status;
  }
  const auto count = parseInteger(countText, 1, 100);
  const auto page = parseInteger(pageText, 1, 10000);
  // Both numbers are parsed first; if both are wrong, the complaint names --count.
  if (!count || !page) {
    return p.fail(!count ? "--count must be a number from 1 to 100"
                         : "--page must be a positive number");
  }
  const std::string keyword = joinArgs(std::get<std::vector<std::string>>(parsed));
  if (keyword.empty()) {
    return p.fail("no KEYWORD given");
  }
  // Asks whether the option was typed rather than whether its text is empty, so --download "" is
  // refused instead of falling through to the prompt.
  const bool listed = p.given("--download");
  if (listed && util::trimSpace(downloadList).empty()) {
    return p.fail("--download needs rows, e.g. 1,3-5");
  }
  // Tested before the search when downloading is certain, so an unusable folder costs no request.
  // A plain search must not create the folder, so it skips this.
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
    // Rows can be checked only now that the number of hits is known. This precedes showHits, so a
    // list that names no row gives a usage error without a table; an empty result is left to the
    // branch below.
    rows = parseRowList(downloadList, static_cast<int>(hits.size()));
    if (rows.empty() && !hits.empty()) {
      return p.fail("--download: '" + downloadList + "' names no rows of 1-" +
                    std::to_string(hits.size()));
    }
  }
  showHits(ctx, o, listed, found);
  if (hits.empty()) {
    // When every platform failed, showHits has already printed the reasons, and saying that
    // nothing was found would mislead.
    if (!allFailed(o, found)) {
      std::cerr << "nothing found for '" << safeText(keyword) << "'\n";
    }
    return kFailed;
  }
  // The prompt needs standard input to answer it and standard error to show it. If either is
  // redirected, the command ends with status 0 after the table.
  if (!listed && !o.json && ctx.stdinIsTerminal() && ctx.stderrIsTerminal()) {
    auto asked = askRows(ctx, hits.size());
    if (const int *status = std::get_if<int>(&asked)) {
      return *status;
    }
    rows = std::move(std::get<std::vector<int>>(asked));
  }
  if (rows.empty()) {
    return 0;
  }
  std::vector<Item> items;
  for (int r : rows) {
    // Rows count from 1, so row 3 is hits[2]. The item keeps the row number, which lets progress
    // messages match the table.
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
  // Points into `parsed`, which therefore has to stay alive and unchanged until the loop is done.
  auto *queries = &std::get<std::vector<std::string>>(parsed);
  // Blank queries go before numbering starts, so they leave no gap in the reported numbers.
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
    // Counted for queries without a hit too: if the second of three finds nothing, the items carry
    // the numbers 1 and 3.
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
        // Added after the failures of single platforms, so the message can say that some failed
        // while others answered without a hit.
        why += (why.empty() ? "" : "; ") + std::string("nothing found");
      }
      // The error kind separates a song nobody has from platforms that could not be reached, for
      // which another attempt may help.
      out.failed(index, q, why, answered ? util::ErrorKind::NoLink : util::ErrorKind::Network);
      missing = true;
      continue;
    }
    items.push_back(Item{index, found.list.front()});
  }
  // With no item at all downloadItems does not run, so the summary it would print is printed here.
  const int status = items.empty() ? (out.summary(), kFailed) : downloadItems(ctx, o, items, out);
  // A query without a hit turns success into kFailed, but leaves a status such as kInterrupted
  // alone.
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
  // Collects the digits from `at` up to the first other character, so "123&x" gives "123" and a
  // start without a digit gives "".
  auto digitsAt = [&input](std::size_t at) {
    std::string d;
    for (std::size_t i = at; i < input.size() && input[i] >= '0' && input[i] <= '9'; ++i) {
      d += input[i];
    }
    return d;
  };
  std::string id;
  // A bare number must consist of digits throughout; otherwise the text is searched for a link's
  // marks. The offsets 3 and 10 below are the lengths of "id=" and "/playlist/".
  if (!input.empty() && digitsAt(0).size() == input.size()) {
    id = input;
  } else if (const auto q = input.find("id="); q != std::string::npos) {
    id = digitsAt(q + 3);
  } else if (const auto p2 = input.find("/playlist/"); p2 != std::string::npos) {
    id = digitsAt(p2 + 10);
  }
  // Also catches an empty argument and a link whose mark is not followed by a digit. Ids longer
  // than 20 digits are refused before any request.
  if (id.empty() || id.size() > 20) {
    return p.fail("'" + input + "' names no playlist id");
  }
  if (auto bad = prepareOutput(o.outDir)) {
    std::cerr << safeText(*bad) << "\n";
    return kFailed;
  }
  auto tracks = platforms::netEasePlaylist(platformEnv(ctx.stopToken()), id);
  // Precedes the error test so that an interrupted request is not reported as an unreadable
  // playlist.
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
    // Tracks are numbered in playlist order, starting at 1.
    items.push_back(Item{++index, t});
  }
  // An empty playlist counts as a failure, so a script does not take it for a finished download.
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
