/*
 * Keeps files in a sorted map without storing directories, which are inferred from the path
 * prefixes of the files.
 */
#include "server/assets.h"

namespace server {

void AssetTree::add(std::string name, std::string_view content) {
  // A name added twice keeps its first content. Only a view is stored, so the bytes must outlive
  // the tree.
  files_.emplace(std::move(name), content);
}

const std::string_view *AssetTree::file(const std::string &name) const {
  auto it = files_.find(name);
  return it == files_.end() ? nullptr : &it->second;
}

bool AssetTree::isDir(const std::string &name) const {
  if (name == ".") {
    return !files_.empty();
  }
  const std::string prefix = name + "/";
  // In sorted order the first key not below "css/" is in that folder if anything is; the slash
  // keeps "css2/a" out.
  auto it = files_.lower_bound(prefix);
  return it != files_.end() && it->first.starts_with(prefix);
}

bool validTreePath(std::string_view name) {
  if (name == ".") {
    return true;
  }
  if (name.empty()) {
    return false;
  }
  while (true) {
    auto slash = name.find('/');
    std::string_view elem = name.substr(0, slash);
    if (elem.empty() || elem == "." || elem == "..") {
      return false;
    }
    if (slash == std::string_view::npos) {
      return true;
    }
    name.remove_prefix(slash + 1);
  }
}

} // namespace server
