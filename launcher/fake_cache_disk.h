/*
 * Keeps a tree of shared nodes in memory and answers file system requests from it. A test sets the
 * answers and nodes on the disk object, open_base hands out a handle on a directory node, and
 * open_dir, make_dir and make_unique_dir lead from one handle to the next. Handles on the same
 * directory share its node, so they see one another's locks and changes, while each remembers its
 * own part of the lock counts and gives it back when destroyed. hold_file collects the names that
 * into_code_dir passes to the loading object. The disk must outlive its handles.
 */
#ifndef ZOK_LAUNCHER_FAKE_CACHE_DISK_H_
#define ZOK_LAUNCHER_FAKE_CACHE_DISK_H_

// A stand-in for the binary cache's file system, for the unit tests: a tree
// of directories, files and links in memory, with owners, times and the
// locks other runs hold, and a record of what the cache removed and loaded.

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "launcher/cache.h"
#include "launcher/file_tree.h"
#include "launcher/platform.h"

class FakeCacheDisk : public CacheDisk {
 public:
  // A node stays alive as long as a handle points at it, even after it has left its parent's
  // children; removed is how such a handle learns of it.
  struct Node {
    enum class Kind { kDirectory, kFile, kLink } kind = Kind::kDirectory;
    bool ours = true;
    bool others_may_write = false;  ///< a file: group or world may write it
    bool open_to_others = false;    ///< a directory: others may enter it
    int64_t modified = 0;
    int64_t changed = 0;
    uint64_t inode = 0;
    Bytes data;                     ///< a file's bytes; a link's target
    uint64_t bytes = 0;             ///< a file's disk space (data.size() unless set)
    int other_users = 0;            ///< other runs holding its shared lock
    int shared = 0, exclusive = 0;  ///< locks this run's handles hold
    bool removed = false;
    std::map<std::string, std::shared_ptr<Node>> children;
  };

  // --- what the fake answers ---
  std::optional<std::string> home = std::string("/home/u/");  ///< the password database's
  std::set<std::string> unsafe;     ///< paths whose way from "/" others could change
  bool noexec = false;              ///< every file system refuses code
  bool full = false;                ///< every write of a file's bytes fails
  bool no_trees = false;            ///< writing a file tree fails
  std::vector<uint64_t> executable_identity = {1, 2, 3};
  int64_t clock = 2000000000;

  // --- what it was asked ---
  int made = 0;                      ///< directories made with unique names
  std::vector<std::string> removed;  ///< directories removed, by path
  std::vector<std::string> loaded;   ///< libraries loaded, by path

  FakeCacheDisk() { add_dir("/home/u/"); }

  /// Makes the directories of `path` (ending in "/") that are missing; returns the last.
  std::shared_ptr<Node> add_dir(const std::string& path) {
    std::shared_ptr<Node> node = root_;
    for (const std::string& name : split(path)) {
      // operator[] puts an empty pointer in for a new name; it has to be filled at once, as other
      // walks follow children without a null check.
      std::shared_ptr<Node>& child = node->children[name];
      if (!child) child = fresh(Node::Kind::kDirectory);
      node = child;
    }
    return node;
  }
  /// The node at `path`, or nullptr.
  std::shared_ptr<Node> find(const std::string& path) {
    std::shared_ptr<Node> node = root_;
    for (const std::string& name : split(path)) {
      auto it = node->children.find(name);
      if (it == node->children.end()) return nullptr;
      node = it->second;
    }
    return node;
  }
  /// The names in directory `path`, sorted; empty when there is none.
  std::vector<std::string> names(const std::string& path) {
    std::vector<std::string> found;
    if (std::shared_ptr<Node> node = find(path)) {
      for (const auto& [name, child] : node->children) found.push_back(name);
    }
    return found;
  }

  // Each node gets the next inode number, so a file made again under its old name differs from the
  // one before, which check_tree relies on. The caller has to link the new node into the tree.
  std::shared_ptr<Node> fresh(Node::Kind kind) {
    auto node = std::make_shared<Node>();
    node->kind = kind;
    node->modified = node->changed = clock;
    node->inode = ++inodes_;
    return node;
  }

  // --- CacheDisk ---
  std::optional<std::string> user_home() override { return home; }
  DirOwner owner(const std::string& path) override {
    std::shared_ptr<Node> node = find(path);
    if (!node) return DirOwner::kMissing;
    return node->kind == Node::Kind::kDirectory && node->ours ? DirOwner::kUser : DirOwner::kOther;
  }
  std::unique_ptr<CacheDir> open_base(const std::string& path) override;
  int64_t now() override { return clock; }
  std::vector<uint64_t> identity(const ByteSource&) override { return executable_identity; }
  bool feed(ByteSource& source, uint64_t offset, uint64_t length, ContentHash* hash) override {
    Bytes data(static_cast<size_t>(length));
    if (!source.read_at(offset, data.data(), data.size())) return false;
    hash->update(data.data(), data.size());
    return true;
  }

  static std::vector<std::string> split(const std::string& path) {
    std::vector<std::string> names;
    std::string name;
    // The added "/" ends the last name, and empty names are dropped: "/home/u/" and "home//u" both
    // give {"home", "u"}.
    for (char c : path + "/") {
      if (c != '/') {
        name += c;
      } else if (!name.empty()) {
        names.push_back(name);
        name.clear();
      }
    }
    return names;
  }

 private:
  std::shared_ptr<Node> root_ = std::make_shared<Node>();
  uint64_t inodes_ = 0;
};

/// The files of a set the cache checked, with its shared lock: loading is
/// recorded, by path.
class FakeCodeDir : public CodeDir {
 public:
  // Counts a shared lock of its own, so the set stays locked after the directory handle it came
  // from is gone, and try_lock_exclusive fails until this object is destroyed.
  FakeCodeDir(FakeCacheDisk* disk, std::string path, std::shared_ptr<FakeCacheDisk::Node> node,
              std::set<std::string> held)
      : disk_(disk), path_(std::move(path)), node_(std::move(node)), held_(std::move(held)) {
    ++node_->shared;
  }
  ~FakeCodeDir() override { --node_->shared; }
  // Goes by the names held when the object was made, not by what the directory contains now.
  bool has_file(const std::string& name) override { return held_.count(name) != 0; }
  void* load_library(const std::string& name, std::string* reason) override {
    if (!has_file(name)) {
      *reason = "not held";
      return nullptr;
    }
    disk_->loaded.push_back(path_ + name);
    // Any pointer but null means success; this one is a mere token and not a library handle.
    return this;
  }
  std::unique_ptr<ByteSource> open_read(const std::string&) override { return nullptr; }
  std::string file_alias(const std::string& name) override {
    return has_file(name) ? path_ + name : "";
  }
  bool write_file(const std::string&, const Bytes&) override { return true; }

 private:
  FakeCacheDisk* disk_;
  std::string path_;
  std::shared_ptr<FakeCacheDisk::Node> node_;
  std::set<std::string> held_;
};

class FakeCacheDir : public CacheDir {
 public:
  using Node = FakeCacheDisk::Node;
  FakeCacheDir(FakeCacheDisk* disk, std::string path, std::shared_ptr<Node> node)
      : disk_(disk), path_(std::move(path)), node_(std::move(node)) {}
  ~FakeCacheDir() override {
    if (node_) {
      node_->shared -= shared_;
      node_->exclusive -= exclusive_;
    }
  }

  bool is_private() override { return node_->ours && !node_->open_to_others && !node_->removed; }
  bool removed() override { return node_->removed; }
  int64_t modified() override { return node_->modified; }
  void touch() override { node_->modified = disk_->clock; }
  bool allows_code() override { return !disk_->noexec; }
  bool lock_shared() override {
    // shared_ is 0 or 1, so asking twice counts once and the destructor's subtraction stays right.
    if (shared_ == 0) ++node_->shared, shared_ = 1;
    return true;
  }
  bool try_lock_exclusive() override {
    // The node's counts include this handle's own, so only an excess is somebody else's lock. With
    // one shared lock held here, 1 > 1 is false and the lock is granted; with a FakeCodeDir alive
    // on the same node, 2 > 1 refuses it.
    if (node_->other_users > 0 || node_->shared > shared_ || node_->exclusive > exclusive_) {
      return false;
    }
    if (exclusive_ == 0) ++node_->exclusive, exclusive_ = 1;
    return true;
  }

  std::vector<CacheItem> list() override {
    std::vector<CacheItem> items;
    for (const auto& [name, child] : node_->children) {
      CacheItem item;
      item.name = name;
      item.kind = child->kind == Node::Kind::kDirectory ? CacheItem::Kind::kDirectory
                  : child->kind == Node::Kind::kLink    ? CacheItem::Kind::kLink
                                                        : CacheItem::Kind::kOther;
      item.modified = child->modified;
      items.push_back(item);
    }
    return items;
  }
  uint64_t file_bytes() override {
    uint64_t total = 0;
    for (const auto& [name, child] : node_->children) {
      if (child->kind != Node::Kind::kFile) continue;
      // bytes overrides the size when not zero: a file with 10 bytes of data and bytes 4096 counts
      // as 4096. Subdirectories are skipped above, so the total covers this level alone.
      total += child->bytes ? child->bytes : child->data.size();
    }
    return total;
  }
  // Tells two failures apart: a name that is not there gives nullptr with *missing true, a file or
  // link gives nullptr with *missing false. The new handle takes no lock.
  std::unique_ptr<CacheDir> open_dir(const std::string& name, bool* missing) override {
    auto it = node_->children.find(name);
    *missing = it == node_->children.end();
    if (*missing || it->second->kind != Node::Kind::kDirectory) return nullptr;
    return std::make_unique<FakeCacheDir>(disk_, path_ + name + "/", it->second);
  }
  std::unique_ptr<CacheDir> make_dir(const std::string& name) override {
    std::shared_ptr<Node>& child = node_->children[name];
    if (!child) child = disk_->fresh(Node::Kind::kDirectory);
    bool missing = false;
    return open_dir(name, &missing);
  }
  // The counter belongs to the disk, so numbers do not repeat across directories: with prefix "t-"
  // the first name is "t-100001", the second "t-100002".
  std::unique_ptr<CacheDir> make_unique_dir(const std::string& prefix, std::string* name) override {
    *name = prefix + std::to_string(100000 + ++disk_->made);
    return make_dir(*name);
  }
  Renamed rename_dir(const std::string& from, const std::string& to) override {
    auto source = node_->children.find(from);
    if (source == node_->children.end()) return Renamed::kFailed;
    auto target = node_->children.find(to);
    // An empty target gives way, one with contents stays: when two filled directories are renamed
    // to the same name, the second gets kTaken.
    if (target != node_->children.end() && !target->second->children.empty()) {
      return Renamed::kTaken;
    }
    // Copied before the erase, which drops the map's own pointer. Handles already open follow the
    // node, but their path_ keeps the old name.
    std::shared_ptr<Node> moved = source->second;
    node_->children.erase(source);
    node_->children[to] = moved;
    return Renamed::kDone;
  }
  void empty() override {
    for (auto& [name, child] : node_->children) child->removed = true;
    node_->children.clear();
  }
  // Leaves a directory with contents alone and records nothing, so empty() has to come first for
  // one that is filled.
  void remove_dir(const std::string& name) override {
    auto it = node_->children.find(name);
    if (it == node_->children.end() || !it->second->children.empty()) return;
    it->second->removed = true;
    disk_->removed.push_back(path_ + name + "/");
    node_->children.erase(it);
  }
  void remove(const std::string& name) override {
    auto it = node_->children.find(name);
    if (it != node_->children.end() && it->second->kind != Node::Kind::kDirectory) {
      node_->children.erase(it);
    }
  }
  std::string read_link(const std::string& name) override {
    auto it = node_->children.find(name);
    if (it == node_->children.end() || it->second->kind != Node::Kind::kLink) return "";
    return std::string(it->second->data.begin(), it->second->data.end());
  }
  void write_link(const std::string& name, const std::string& target) override {
    auto link = disk_->fresh(Node::Kind::kLink);
    link->data.assign(target.begin(), target.end());
    node_->children[name] = link;
  }
  bool read_file(const std::string& name, std::string* text) override {
    auto it = node_->children.find(name);
    if (it == node_->children.end() || it->second->kind != Node::Kind::kFile) return false;
    text->assign(it->second->data.begin(), it->second->data.end());
    return true;
  }
  bool write_file(const std::string& name, const Bytes& data, bool) override {
    // Existing files are never overwritten; create_file and copy_file go through here and so
    // refuse a taken name as well.
    if (node_->children.count(name)) return false;
    auto file = disk_->fresh(Node::Kind::kFile);
    file->data = data;
    node_->children[name] = file;
    return true;
  }
  // Writes go straight into the node, so pieces can be seen in the tree before finish(), which has
  // nothing left to do.
  class Output : public OutputFile {
   public:
    Output(FakeCacheDisk* disk, std::shared_ptr<Node> file) : disk_(disk), file_(std::move(file)) {}
    bool write_at(uint64_t offset, const void* data, size_t length) override {
      if (disk_->full) return false;
      std::lock_guard<std::mutex> hold(lock_);  // pieces come from several threads
      // Pieces may arrive in any order: 4 bytes at offset 8 of an empty file make it 12 long.
      // Growing can move the buffer, so the lock has to cover the copy too.
      if (file_->data.size() < offset + length) file_->data.resize(offset + length);
      if (length > 0) std::memcpy(file_->data.data() + offset, data, length);
      return true;
    }
    bool finish() override { return true; }

   private:
    FakeCacheDisk* disk_;
    std::shared_ptr<Node> file_;
    std::mutex lock_;
  };
  std::unique_ptr<OutputFile> create_file(const std::string& name, bool runnable) override {
    if (!write_file(name, Bytes(), runnable)) return nullptr;
    return std::make_unique<Output>(disk_, node_->children[name]);
  }
  bool copy_file(const std::string& name, ByteSource& source, uint64_t offset,
                 uint64_t length) override {
    Bytes data(static_cast<size_t>(length));
    return source.read_at(offset, data.data(), data.size()) && write_file(name, data, true);
  }
  // Builds the tree below a new directory and writes a manifest line for each file, which
  // check_tree later compares with the nodes. Item names must not be empty, as parse_file_tree
  // ensures; parts would have no last element.
  bool write_tree(const std::string& name, const Bytes& data, const FileTree& tree,
                  std::string* manifest) override {
    if (node_->children.count(name) || disk_->no_trees) return false;
    auto top = node_->children[name] = disk_->fresh(Node::Kind::kDirectory);
    manifest->clear();
    for (const TreeItem& item : tree.items) {
      std::shared_ptr<Node> at = top;
      const std::vector<std::string> parts = FakeCacheDisk::split(item.name);
      // Stops before the last part: for "a/b/c" it makes or reuses a and a/b, and c is put in
      // below.
      for (size_t i = 0; i + 1 < parts.size(); ++i) {
        std::shared_ptr<Node>& child = at->children[parts[i]];
        if (!child) child = disk_->fresh(Node::Kind::kDirectory);
        at = child;
      }
      auto node = disk_->fresh(item.kind == TreeKind::kDirectory ? Node::Kind::kDirectory
                                                                  : Node::Kind::kFile);
      node->data.assign(data.begin() + static_cast<long>(item.data_offset),
                        data.begin() + static_cast<long>(item.data_offset + item.data_length));
      at->children[parts.back()] = node;
      // Directories get no line, and the nanoseconds are written as 0, since nodes hold whole
      // seconds.
      if (item.kind != TreeKind::kDirectory) {
        *manifest += tree_manifest_line(node->data.size(), node->inode, node->changed, 0,
                                        item.name);
      }
    }
    return true;
  }
  // Looks up what the manifest names and nothing more: extra files in the tree go unnoticed, and
  // an empty manifest passes if the directory exists.
  bool check_tree(const std::string& name, const std::string& manifest) override {
    std::vector<TreeRecord> records;
    auto top = node_->children.find(name);
    if (top == node_->children.end() || !parse_tree_manifest(manifest, &records)) return false;
    for (const TreeRecord& record : records) {
      std::shared_ptr<Node> at = top->second;
      for (const std::string& part : FakeCacheDisk::split(record.name)) {
        auto it = at->children.find(part);
        if (it == at->children.end()) return false;
        at = it->second;
      }
      if (at->kind != Node::Kind::kFile || at->data.size() != record.size ||
          at->inode != record.inode || at->changed != record.change_seconds) {
        return false;
      }
    }
    return true;
  }

  // Reports on the node itself, without following a link: a link or directory gives facts with
  // regular false, yet its name is held too.
  std::optional<CacheFileFacts> hold_file(const std::string& name) override {
    auto it = node_->children.find(name);
    if (it == node_->children.end()) return std::nullopt;
    const Node& file = *it->second;
    CacheFileFacts facts;
    facts.regular = file.kind == Node::Kind::kFile;
    facts.ours = file.ours;
    facts.others_may_write = file.others_may_write;
    facts.size = file.data.size();
    facts.inode = file.inode;
    facts.change_seconds = file.changed;
    held_.insert(name);
    return facts;
  }
  std::unique_ptr<CodeDir> into_code_dir(const std::string& path) override {
    return std::make_unique<FakeCodeDir>(disk_, path, node_, held_);
  }

 private:
  FakeCacheDisk* disk_;
  std::string path_;
  std::shared_ptr<Node> node_;
  int shared_ = 0, exclusive_ = 0;
  std::set<std::string> held_;
};

// Defined down here because it needs the whole of FakeCacheDir. Makes at most the last directory
// of the path: for a missing "/home/u/.cache/" the parent "/home/u/" must exist and be ours, or
// the result is nullptr.
inline std::unique_ptr<CacheDir> FakeCacheDisk::open_base(const std::string& path) {
  // Compared as text, so the set has to hold the path spelled as the caller passes it, final "/"
  // included.
  if (unsafe.count(path)) return nullptr;
  std::shared_ptr<Node> node = find(path);
  if (!node) {
    std::vector<std::string> names = split(path);
    // names has an element here: a path with no names would have found the root above.
    const std::string last = names.back();
    names.pop_back();
    std::string parent = "/";
    for (const std::string& name : names) parent += name + "/";
    std::shared_ptr<Node> above = find(parent);
    // Nothing is made in a directory of another user's.
    if (!above || !above->ours) return nullptr;
    node = add_dir(path);
  }
  if (node->kind != Node::Kind::kDirectory) return nullptr;
  return std::make_unique<FakeCacheDir>(this, path, node);
}

#endif  // ZOK_LAUNCHER_FAKE_CACHE_DISK_H_
