/*
 * Lets the engine write task texts without knowing their JSON form: a small adapter passes its
 * calls to the head and tail writers.
 */
#include "server/task_list.h"

#include "downloader/engine.h"
#include "server/task_json.h"

namespace server {
namespace {

class TaskJSONWriter final : public downloader::TaskTextWriter {
public:
  void head(std::string &out, const TaskInfo &t) const override { appendTaskHead(out, t); }
  void tail(std::string &out, const TaskInfo &t, std::int64_t downloaded,
            std::int64_t total) const override {
    appendTaskTail(out, t, downloaded, total);
  }
};

} // namespace

std::shared_ptr<const downloader::TaskTextWriter> taskJSONWriter() {
  // Made on the first call and then shared, which works because the writer holds no state.
  static const auto writer = std::make_shared<const TaskJSONWriter>();
  return writer;
}

std::string tasksJSON(const downloader::Engine &engine) {
  std::string out = "[";
  engine.appendTaskTexts(out, ',');
  out += "]\n";
  return out;
}

} // namespace server
