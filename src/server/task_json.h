#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "downloader/types.h"
#include "util/json.h"

// The task list as the page reads it: the wire names of the task records.
namespace server {

using downloader::TaskInfo;
using downloader::TaskStatus;

// "pending", "downloading", "tagging", "completed", "error", "paused".
std::string_view statusName(TaskStatus s);
// What the task list shows as its "speed": the state's word once the task has left the
// transfer (or a cancel reached it), a running transfer's notice, else the measured speed.
std::string_view speedText(const TaskInfo &t);

// One task's record: the JSON object with the fields fixed when the task is made (id to
// savePath), then the changing rest ("errorCode" just before "errorMsg" of a failed task).
void appendTaskJSON(std::string &out, const TaskInfo &t);
// The two halves of that text: the fixed fields after the opening brace, and the changing
// rest with the closing brace.
void appendTaskHead(std::string &out, const TaskInfo &t);
void appendTaskTail(std::string &out, const TaskInfo &t, std::int64_t downloadedBytes,
                    std::int64_t totalBytes);
// The "audioCheck" object of a task whose check was ordered.
void appendAudioCheckJSON(std::string &out, const TaskInfo &t);
// The same record as a JSON value (the general encoder writes the same text).
util::json::Value taskToJSON(const TaskInfo &t);

} // namespace server
