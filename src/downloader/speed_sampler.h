#pragma once

namespace downloader {

class TaskTable;

// One look at the running tasks: each one's speed since the last look (bytes received over
// the time passed), and a notice whose transfer moves bytes again gives way to the speed.
// Takes the table's lock itself.
void sampleSpeeds(TaskTable &tasks);

} // namespace downloader
