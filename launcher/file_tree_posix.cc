// Writing and checking a file tree on Linux: every directory is made and
// opened through its parent's descriptor, one name at a time, never through
// a link, so that nothing is written or read outside the tree.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <vector>

#include "launcher/file_tree.h"
#include "launcher/posix_files.h"

namespace {

std::vector<std::string> parts_of(const std::string& name) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= name.size() && !name.empty()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    parts.push_back(name.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::string parent_of(const std::string& name) {
  const size_t slash = name.rfind('/');
  return slash == std::string::npos ? "" : name.substr(0, slash);
}

std::string base_of(const std::string& name) {
  const size_t slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

// Orders directories as a walk meets them: each right after its parent,
// with all it holds before the next of its siblings.
bool walk_order(const std::string& a, const std::string& b) {
  return parts_of(a) < parts_of(b);
}

// The directories of a walk held open: the top one, and those above it up to
// the tree's own directory (""). Each is opened in the one above it.
class DirStack {
 public:
  explicit DirStack(Descriptor root) { open_.emplace_back("", std::move(root)); }

  // Makes `dir` the top, opening it in its parent (made first when `make`).
  // The parent must be on the stack: directories come in walk order.
  int enter(const std::string& dir, bool make, std::string* why) {
    if (dir.empty()) {
      open_.resize(1);
      return open_[0].second.get();
    }
    const std::string parent = parent_of(dir);
    while (open_.size() > 1 && open_.back().first != parent) open_.pop_back();
    if (open_.back().first != parent) return fail(why, ENOENT);
    const int at = open_.back().second.get();
    const std::string base = base_of(dir);
    if (make && mkdirat(at, base.c_str(), 0700) != 0) return fail(why, errno, dir);
    Descriptor fd(openat(at, base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return fail(why, errno, dir);
    // Exact modes, whatever the umask: as an installed package has them.
    if (make && fchmod(fd.get(), 0755) != 0) return fail(why, errno, dir);
    open_.emplace_back(dir, std::move(fd));
    return open_.back().second.get();
  }

 private:
  int fail(std::string* why, int error, const std::string& name = "") {
    *why = (name.empty() ? "" : name + ": ") + std::strerror(error);
    return -1;
  }

  std::vector<std::pair<std::string, Descriptor>> open_;
};

// Every directory of the tree in walk order, "" (the tree's own) first, each
// with the indexes of what `names` holds directly in it.
template <typename Names>
std::vector<std::pair<std::string, std::vector<size_t>>> by_directory(
    const std::vector<std::string>& dirs, const Names& names, size_t count) {
  std::map<std::string, std::vector<size_t>> members;
  for (size_t i = 0; i < count; ++i) members[parent_of(names(i))].push_back(i);
  std::vector<std::string> order{""};
  order.insert(order.end(), dirs.begin(), dirs.end());
  for (const auto& [dir, _] : members) {
    for (std::string at = dir; !at.empty(); at = parent_of(at)) order.push_back(at);
  }
  std::sort(order.begin(), order.end(), walk_order);
  order.erase(std::unique(order.begin(), order.end()), order.end());
  std::vector<std::pair<std::string, std::vector<size_t>>> out;
  for (const std::string& dir : order) out.emplace_back(dir, members[dir]);
  return out;
}

// Writes one file in directory `at`; adds its manifest line.
bool write_item(int at, const TreeItem& item, const Bytes& data, std::string* manifest,
                std::string* why) {
  const std::string base = base_of(item.name);
  Descriptor fd(openat(at, base.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       0600));
  const mode_t mode = item.kind == TreeKind::kProgram ? 0755 : 0644;
  struct stat info {};
  if (!fd.valid() || !write_all(fd.get(), data.data() + item.data_offset, item.data_length) ||
      fchmod(fd.get(), mode) != 0 || fstat(fd.get(), &info) != 0 || close(fd.release()) != 0) {
    *why = item.name + ": " + std::strerror(errno);
    return false;
  }
  *manifest += tree_manifest_line(static_cast<uint64_t>(info.st_size),
                                  static_cast<uint64_t>(info.st_ino), info.st_ctim.tv_sec,
                                  info.st_ctim.tv_nsec, item.name);
  return true;
}

bool write_all_items(Descriptor root, const std::string& name, const Bytes& data,
                     const FileTree& tree, std::string* manifest, std::string* why) {
  std::vector<std::string> dirs;
  for (const std::string& dir : tree.dirs) dirs.push_back(dir);
  std::vector<size_t> files;
  for (size_t i = 0; i < tree.items.size(); ++i) {
    if (tree.items[i].kind != TreeKind::kDirectory) files.push_back(i);
  }
  const auto name_of = [&](size_t i) -> const std::string& { return tree.items[files[i]].name; };
  DirStack stack(std::move(root));
  for (const auto& [dir, members] : by_directory(dirs, name_of, files.size())) {
    const int at = stack.enter(dir, true, why);
    if (at < 0) {
      *why = name + "/" + *why;
      return false;
    }
    for (size_t i : members) {
      if (!write_item(at, tree.items[files[i]], data, manifest, why)) {
        *why = name + "/" + *why;
        return false;
      }
    }
  }
  return true;
}

}  // namespace

bool write_file_tree(int parent, const std::string& name, const Bytes& data,
                     const FileTree& tree, std::string* manifest, std::string* why) {
  manifest->clear();
  if (mkdirat(parent, name.c_str(), 0700) != 0) {
    *why = name + ": " + std::strerror(errno);
    return false;
  }
  Descriptor root(openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root.valid() && fchmod(root.get(), 0755) == 0 &&
      write_all_items(std::move(root), name, data, tree, manifest, why)) {
    return true;
  }
  if (why->empty()) *why = name + ": " + std::strerror(errno);
  remove_tree(parent, name);
  return false;
}

bool check_file_tree(int parent, const std::string& name, const std::string& manifest) {
  std::vector<TreeRecord> records;
  if (!parse_tree_manifest(manifest, &records)) return false;
  Descriptor root(openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root.valid()) return false;
  const auto name_of = [&](size_t i) -> const std::string& { return records[i].name; };
  DirStack stack(std::move(root));
  std::string why;
  const uid_t user = geteuid();
  for (const auto& [dir, members] : by_directory({}, name_of, records.size())) {
    const int at = stack.enter(dir, false, &why);
    if (at < 0) return false;
    for (size_t i : members) {
      const TreeRecord& record = records[i];
      struct stat info {};
      if (fstatat(at, base_of(record.name).c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISREG(info.st_mode) || info.st_uid != user ||
          (info.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
          static_cast<uint64_t>(info.st_size) != record.size ||
          static_cast<uint64_t>(info.st_ino) != record.inode ||
          info.st_ctim.tv_sec != record.change_seconds ||
          info.st_ctim.tv_nsec != record.change_nanoseconds) {
        return false;
      }
    }
  }
  return true;
}
