#pragma once

#include <map>
#include <string>
#include <string_view>

namespace server {

// A read-only tree of files, named by slash-separated paths without a leading slash.
class AssetTree {
public:
  void add(std::string name, std::string_view content);
  // The content of a file, or nullptr when the name is no file.
  [[nodiscard]] const std::string_view *file(const std::string &name) const;
  [[nodiscard]] bool isDir(const std::string &name) const;
  [[nodiscard]] const std::map<std::string, std::string_view> &files() const { return files_; }

private:
  std::map<std::string, std::string_view> files_;
};

// The web interface compiled into the executable (frontend/dist); empty when the build
// carried none.
const AssetTree &embeddedAssets();

// True for names that a tree can hold: no leading or trailing slash and no empty, "." or
// ".." elements.
bool validTreePath(std::string_view name);

} // namespace server
