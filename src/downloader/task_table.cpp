/*
 * Keeps the tasks, their order and a prepared text for each, so that the whole list can be written
 * out quickly. `tasks_` owns the records and `list_` points to them in the order they were added,
 * so both must change together. Methods that take the lock themselves serve outside callers; find,
 * snapshot, add, remove, seal and noteFolderWritten take none and rely on the caller holding it.
 */
#include "downloader/task_table.h"

#include <algorithm>

namespace downloader {

Task *TaskTable::find(const std::string &id) const {
  auto it = tasks_.find(id);
  return it == tasks_.end() ? nullptr : it->second.get();
}

TaskInfo TaskTable::snapshot(const Task &t) {
  TaskInfo copy = t.info;
  // The live byte counts are kept outside `info`, so they are loaded into the copy here.
  copy.DownloadedBytes = t.downloaded.load();
  copy.TotalBytes = t.total.load();
  return copy;
}

Task &TaskTable::add(std::unique_ptr<Task> task) {
  // The reference stays valid after the pointer is moved below, as the record itself does not
  // move. The ID must be new to the table, so that both containers receive the same task.
  Task &t = *task;
  if (writer_) {
    writer_->head(t.textHead, t.info);
  }
  list_.push_back(&t);
  tasks_.emplace(t.info.ID, std::move(task));
  return t;
}

void TaskTable::remove(const std::string &id) {
  if (auto it = tasks_.find(id); it != tasks_.end()) {
    // Goes first, because erasing the map entry destroys the record that `list_` points to. An
    // unknown ID changes nothing.
    std::erase(list_, it->second.get());
    tasks_.erase(it);
  }
}

// Joins head and tail into one finished text, which appendTexts then copies instead of building
// the tail again. Later changes to the task do not show in it until it is sealed anew.
void TaskTable::seal(Task &t) const {
  if (!writer_) {
    return;
  }
  t.textSealed = t.textHead;
  writer_->tail(t.textSealed, t.info, t.downloaded.load(), t.total.load());
  t.textSealed.shrink_to_fit();
}

void TaskTable::noteFolderWritten(const std::string &folder) {
  constexpr std::size_t kKept = 64;
  // Removing an earlier mention first moves the folder to the end, so the list holds no duplicates
  // and runs from oldest to newest; a 65th folder pushes out the one written longest ago.
  std::erase(foldersWritten_, folder);
  foldersWritten_.push_back(folder);
  if (foldersWritten_.size() > kKept) {
    foldersWritten_.erase(foldersWritten_.begin());
  }
}

std::vector<TaskInfo> TaskTable::all() const {
  auto lock = read();
  std::vector<TaskInfo> out;
  out.reserve(list_.size());
  for (const Task *t : list_) {
    out.push_back(snapshot(*t));
  }
  return out;
}

std::optional<TaskInfo> TaskTable::get(const std::string &id) const {
  auto lock = read();
  const Task *t = find(id);
  if (t == nullptr) {
    return std::nullopt;
  }
  return snapshot(*t);
}

bool TaskTable::contains(const std::string &id) const {
  auto lock = read();
  return tasks_.contains(id);
}

void TaskTable::useWriter(std::shared_ptr<const TaskTextWriter> writer) {
  auto lock = write();
  writer_ = std::move(writer);
  for (Task *t : list_) {
    // Texts from the previous writer are dropped even when the new one is null. Ended tasks are
    // sealed again at once; the others get only a head, and their tail is written at each
    // appendTexts.
    t->textHead.clear();
    t->textSealed.clear();
    if (writer_) {
      writer_->head(t->textHead, t->info);
      if (t->info.Status == TaskStatus::Completed || t->info.Status == TaskStatus::Failed ||
          t->info.Status == TaskStatus::Cancelled) {
        seal(*t);
      }
    }
  }
}

void TaskTable::appendTexts(std::string &out, char separator) const {
  // With thousands of tasks the time goes to cache misses, not to writing: the records lie
  // scattered over the heap. So the walk asks for each task's lines a few steps ahead.
  constexpr std::size_t kAhead = 8;
  auto prefetchRecord = [](const Task *t) {
    __builtin_prefetch(&t->textHead);
    __builtin_prefetch(&t->textSealed);
    __builtin_prefetch(&t->info.Status);
    __builtin_prefetch(&t->info.Speed);
    __builtin_prefetch(&t->info.notice);
    __builtin_prefetch(&t->info.CreatedAt);
  };
  auto lock = read();
  if (!writer_) {
    return;
  }
  const std::size_t n = list_.size();
  out.reserve(out.size() + n * 512 + 2); // above the usual size; untouched room costs no memory
  for (std::size_t i = 0; i < n && i < kAhead; ++i) {
    prefetchRecord(list_[i]);
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (i + kAhead < n) {
      prefetchRecord(list_[i + kAhead]);
    }
    // The text's address is stored in the record, so it is followed only 4 steps ahead, when the
    // record requested at 8 steps has had time to arrive. Following it earlier would itself wait
    // for memory.
    if (i + kAhead / 2 < n) {
      const Task *next = list_[i + kAhead / 2];
      __builtin_prefetch(next->textSealed.empty() ? next->textHead.data()
                                                  : next->textSealed.data());
    }
    const Task &t = *list_[i];
    if (i > 0) {
      out.push_back(separator);
    }
    // A non-empty sealed text marks a task whose text is complete; for the rest the tail is made
    // from the current counters.
    if (!t.textSealed.empty()) {
      out += t.textSealed;
      continue;
    }
    out += t.textHead;
    writer_->tail(out, t.info, t.downloaded.load(), t.total.load());
  }
}

std::size_t TaskTable::clearCompleted() {
  auto lock = write();
  // The pointers go before the records, since this test reads the tasks that the second erase
  // destroys. That second erase also supplies the count returned.
  std::erase_if(list_, [](const Task *t) { return t->info.Status == TaskStatus::Completed; });
  return std::erase_if(
      tasks_, [](const auto &entry) { return entry.second->info.Status == TaskStatus::Completed; });
}

std::vector<std::string> TaskTable::foldersWritten() const {
  auto lock = read();
  // The copy is made while the shared lock is still held, so the caller can use it without
  // locking.
  return foldersWritten_;
}

} // namespace downloader
