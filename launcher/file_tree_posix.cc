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
#include <system_error>
#include <thread>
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
// with all it holds before the next of its siblings ("a", "a/b", "a-b"): as
// text, with "/" before every other character.
bool walk_order(const std::string& a, const std::string& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (a[i] == b[i]) continue;
    if (a[i] == '/') return true;
    if (b[i] == '/') return false;
    return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  return a.size() < b.size();
}

// The directories of a walk held open: the top one, and those above it up to
// the tree's own directory (""). Each is opened in the one above it.
class DirStack {
 public:
  explicit DirStack(Descriptor root) { open_.emplace_back("", std::move(root)); }

  // Makes `dir` the top and returns its descriptor: made (in its parent,
  // which must be the top or above it) when `make`, else opened name by
  // name from the nearest directory on the stack that holds it.
  int enter(const std::string& dir, bool make, std::string* why) {
    while (open_.size() > 1 && !holds(open_.back().first, dir)) open_.pop_back();
    if (open_.back().first == dir) return open_.back().second.get();
    const std::string& top = open_.back().first;
    const std::string rest = dir.substr(top.empty() ? 0 : top.size() + 1);
    std::string at_name = top;
    for (const std::string& part : parts_of(rest)) {
      at_name += (at_name.empty() ? "" : "/") + part;
      const int at = open_.back().second.get();
      if (make && (at_name != dir || mkdirat(at, part.c_str(), 0700) != 0)) {
        return fail(why, at_name == dir ? errno : ENOENT, at_name);
      }
      Descriptor fd(openat(at, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!fd.valid()) return fail(why, errno, at_name);
      // Exact modes, whatever the umask: as an installed package has them.
      if (make && fchmod(fd.get(), 0755) != 0) return fail(why, errno, at_name);
      open_.emplace_back(at_name, std::move(fd));
    }
    return open_.back().second.get();
  }

 private:
  static bool holds(const std::string& above, const std::string& dir) {
    return above.empty() || dir == above ||
           (dir.size() > above.size() && dir.compare(0, above.size(), above) == 0 &&
            dir[above.size()] == '/');
  }

  int fail(std::string* why, int error, const std::string& name) {
    *why = name + ": " + std::strerror(error);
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

// True when the file of `record` in directory `at` is what it was.
bool still_as_recorded(int at, const TreeRecord& record) {
  struct stat info {};
  const size_t slash = record.name.rfind('/');
  const char* base = record.name.c_str() + (slash == std::string::npos ? 0 : slash + 1);
  return fstatat(at, base, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(info.st_mode) && info.st_uid == geteuid() &&
         (info.st_mode & (S_IWGRP | S_IWOTH)) == 0 &&
         static_cast<uint64_t>(info.st_size) == record.size &&
         static_cast<uint64_t>(info.st_ino) == record.inode &&
         info.st_ctim.tv_sec == record.change_seconds &&
         info.st_ctim.tv_nsec == record.change_nanoseconds;
}

using Groups = std::vector<std::pair<std::string, std::vector<size_t>>>;

// A share of the work in directory groups [begin, end); one thread's.
struct Share {
  size_t begin = 0, end = 0;
  std::string manifest;
  std::string why;
  bool ok = true;
};

// Large trees are written and checked on several threads, each a run of
// directories of about this many files or more.
constexpr size_t kFilesPerThread = 256;
constexpr size_t kMaxThreads = 8;

// Runs `work(share)` over `units` units of work (directory groups, files)
// cut into shares of about equal weight (`weight(i)` files for unit i,
// `total` in all), side by side when there are enough files to pay for the
// threads. Returns the shares in order.
template <typename Weight, typename Work>
std::vector<Share> in_shares(size_t units, const Weight& weight, size_t total, const Work& work) {
  const size_t cpus = std::max(1u, std::thread::hardware_concurrency());
  const size_t count = std::max<size_t>(1, std::min({cpus, kMaxThreads, total / kFilesPerThread}));
  std::vector<Share> shares(count);
  size_t unit = 0, done = 0;
  for (size_t i = 0; i < count; ++i) {
    shares[i].begin = unit;
    const size_t want = total * (i + 1) / count;
    while (unit < units && (done < want || i + 1 == count)) done += weight(unit++);
    shares[i].end = unit;
  }
  std::vector<std::thread> threads;
  try {
    for (size_t i = 1; i < count; ++i) threads.emplace_back([&, i] { work(&shares[i]); });
  } catch (const std::system_error&) {
    // No more threads: what has none is done here below.
    for (size_t i = threads.size() + 1; i < count; ++i) work(&shares[i]);
  }
  work(&shares[0]);
  for (std::thread& thread : threads) thread.join();
  return shares;
}

bool write_all_items(Descriptor root, const std::string& name, const Bytes& data,
                     const FileTree& tree, std::string* manifest, std::string* why) {
  std::vector<size_t> files;
  for (size_t i = 0; i < tree.items.size(); ++i) {
    if (tree.items[i].kind != TreeKind::kDirectory) files.push_back(i);
  }
  const auto name_of = [&](size_t i) -> const std::string& { return tree.items[files[i]].name; };
  const Groups groups = by_directory(tree.dirs, name_of, files.size());
  // The directories first, in order, each in its parent; then the files.
  {
    DirStack stack(Descriptor(dup(root.get())));
    for (const auto& group : groups) {
      if (!group.first.empty() && stack.enter(group.first, true, why) < 0) {
        *why = name + "/" + *why;
        return false;
      }
    }
  }
  const auto files_in = [&](size_t g) { return groups[g].second.size(); };
  const std::vector<Share> shares = in_shares(groups.size(), files_in, files.size(),
                                              [&](Share* share) {
    DirStack stack(Descriptor(dup(root.get())));
    for (size_t g = share->begin; g < share->end && share->ok; ++g) {
      const int at = stack.enter(groups[g].first, false, &share->why);
      share->ok = at >= 0;
      for (size_t i = 0; share->ok && i < groups[g].second.size(); ++i) {
        share->ok = write_item(at, tree.items[files[groups[g].second[i]]], data,
                               &share->manifest, &share->why);
      }
    }
  });
  for (const Share& share : shares) {
    if (!share.ok) {
      *why = name + "/" + share.why;
      return false;
    }
    *manifest += share.manifest;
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
  // The manifest lists the files directory by directory, in walk order, as
  // they were written; shares of it are checked side by side. Any order
  // would do, only more slowly: each directory is opened where it is met.
  const auto one = [](size_t) { return size_t{1}; };
  const std::vector<Share> shares = in_shares(records.size(), one, records.size(),
                                              [&](Share* share) {
        DirStack stack(Descriptor(dup(root.get())));
        std::string dir = "/";  // no directory's name
        int at = -1;
        for (size_t i = share->begin; i < share->end && share->ok; ++i) {
          const std::string& file = records[i].name;
          const size_t slash = file.rfind('/');
          const size_t length = slash == std::string::npos ? 0 : slash;
          if (dir.size() != length || file.compare(0, length, dir) != 0) {
            dir.assign(file, 0, length);
            at = stack.enter(dir, false, &share->why);
          }
          share->ok = at >= 0 && still_as_recorded(at, records[i]);
        }
      });
  for (const Share& share : shares) {
    if (!share.ok) return false;
  }
  return true;
}
