#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "audio_check/analysis.h"
#include "os/stop.h"

namespace downloader {

// Judges one finished file; honours the stop token.
using AudioAnalyser = std::function<audio_check::Report(const std::string &path, os::StopToken)>;

// Runs audio checks one at a time on a low-priority thread of its own, so a slow check never
// holds up a download. The thread starts with the first check and ends after a few idle
// seconds; stopping does not wait for a check to finish (the check is told to stop).
class AudioCheckPool {
public:
  using Done =
      std::function<void(const std::string &taskId, const std::string &path, audio_check::Report)>;
  AudioCheckPool(AudioAnalyser analyse, Done done,
                 std::chrono::milliseconds idle = std::chrono::seconds(5));
  ~AudioCheckPool();
  AudioCheckPool(const AudioCheckPool &) = delete;
  AudioCheckPool &operator=(const AudioCheckPool &) = delete;

  void add(std::string taskId, std::string path);
  // Forgets queued checks of the tasks `which` picks and stops the running one if it is one.
  void drop(const std::function<bool(const std::string &taskId)> &which);
  // Stops the running check, drops the rest and joins the thread. Idempotent.
  void stop();

private:
  struct Job {
    std::string taskId;
    std::string path;
  };
  void run(os::StopToken stop);

  AudioAnalyser analyse_;
  Done done_;
  std::chrono::milliseconds idle_;
  os::Mutex mu_;
  os::StopCondVar wake_;
  std::deque<Job> jobs_;
  std::optional<os::StopSource> current_; // the running check (under mu_)
  std::string currentId_;                 // under mu_
  bool running_ = false;                  // the thread is in its loop (under mu_)
  bool stopped_ = false;                  // under mu_
  os::Thread thread_;                     // touched under mu_
};

} // namespace downloader
