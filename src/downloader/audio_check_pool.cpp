/*
 * Runs queued audio checks on one thread that add starts on demand and run ends after an idle
 * wait. The jobs, the running check's stop source and the thread handle are shared under mu_,
 * which run releases while it analyses and reports. drop and stop reach a running check through
 * current_.
 */
#include "downloader/audio_check_pool.h"

#include "os/process.h"
#include "os/stop.h"
#include "os/thread_name.h"

namespace downloader {

AudioCheckPool::AudioCheckPool(AudioAnalyser analyse, Done done, std::chrono::milliseconds idle)
    : analyse_(std::move(analyse)), done_(std::move(done)), idle_(idle) {}

AudioCheckPool::~AudioCheckPool() {
  stop();
}

void AudioCheckPool::add(std::string taskId, std::string path) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) {
      return;
    }
    jobs_.push_back(Job{std::move(taskId), std::move(path)});
    if (!running_) {
      // The previous thread has left its loop and touches nothing of ours any more.
      if (thread_.joinable()) {
        thread_.join();
      }
      running_ = true;
      thread_ = os::Thread([this](os::StopToken st) { run(st); });
    }
  }
  wake_.notify_one();
}

void AudioCheckPool::drop(const std::function<bool(const std::string &)> &which) {
  std::lock_guard lock(mu_);
  std::erase_if(jobs_, [&which](const Job &j) { return which(j.taskId); });
  if (current_ && which(currentId_)) {
    current_->request_stop();
  }
}

void AudioCheckPool::stop() {
  os::Thread thread;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    jobs_.clear();
    if (current_) {
      current_->request_stop();
    }
    // Taken out under the lock but stopped and joined without it: the worker and its linked
    // callback both need mu_ to finish. A second call finds an empty handle.
    thread = std::move(thread_);
  }
  if (thread.joinable()) {
    thread.request_stop();
    thread.join();
  }
}

void AudioCheckPool::run(os::StopToken stop) {
  os::nameThisThread("audio-check");
  // Below the downloads and the service: a check only uses time nobody else wants.
  os::lowerThisThreadPriority();
  std::unique_lock lock(mu_);
  while (true) {
    if (!wake_.wait_for(lock, stop, idle_, [this] { return !jobs_.empty(); })) {
      // Set under the same lock that saw the queue empty, so a later add starts a new thread
      // instead of relying on this one.
      running_ = false; // idle or stopped: the thread ends
      return;
    }
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    current_.emplace();
    currentId_ = job.taskId;
    os::StopToken jobStop = current_->get_token();
    lock.unlock();
    audio_check::Report report;
    {
      // The callback locks mu_ itself, so it must live only while this thread does not hold it.
      os::StopCallback linked(stop, [this] {
        std::lock_guard l(mu_);
        if (current_) {
          current_->request_stop();
        }
      });
      report = analyse_(job.path, jobStop);
    }
    if (!jobStop.stop_requested()) {
      done_(job.taskId, job.path, std::move(report));
    }
    lock.lock();
    current_.reset();
    currentId_.clear();
  }
}

} // namespace downloader
