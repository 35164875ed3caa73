#pragma once

#include <memory>
#include <string>

namespace downloader {
class Engine;
class TaskTextWriter;
} // namespace downloader

// The task list as the engine keeps it for the page: each task's text written once by the
// task JSON writer, the whole list joined from those texts.
namespace server {

// The writer the engine keeps each task's text with (appendTaskHead and appendTaskTail).
std::shared_ptr<const downloader::TaskTextWriter> taskJSONWriter();
// The reply of /api/tasks written from those texts: the JSON array of every task, one line.
std::string tasksJSON(const downloader::Engine &engine);

} // namespace server
