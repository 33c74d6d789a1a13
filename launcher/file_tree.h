#ifndef ZOK_LAUNCHER_FILE_TREE_H_
#define ZOK_LAUNCHER_FILE_TREE_H_

// The file tree: the packages' files (their data, and the sources of the
// packages that have data) laid out as in their source trees, which a
// package of format 3 carries as one entry of type 'd'. It is written out as
// directory <entry name> beside the binaries, once: into the cache set while
// that is being made, or into a run's private directory, and never into a
// directory that holds anything else of the user's.
//
// An entry's data, unpacked, in big-endian numbers:
//   0   magic[8]  "ZOKTREE" 01
//   8   count     number of records
//   12  records   kind(u8) name_length(u16) data_length(u32) name data
// kind 0 is a file (mode 0644), 1 a file that may be run (0755), 2 a
// directory (0755, no data; directories that hold files are implied). A name
// is a relative path of plain names joined by "/": no empty name, no "." or
// "..", no NUL or line end, at most kTreeNameMax bytes and kTreeDepthMax names deep, and
// no two records share one. One bad record refuses the whole tree before
// anything is written.
//
// What was written is recorded in a manifest, one line per file:
//   <size> <inode> <change seconds>.<nanoseconds> <name>
// and a later run uses the tree only when every file is still what the
// manifest says (a file replaced, cut or rewritten has another inode, size
// or change time); new files beside them are left alone.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "launcher/byte_source.h"
#include "launcher/toc.h"

struct LauncherState;

extern const unsigned char kTreeMagic[8];
constexpr size_t kTreeNameMax = 1024;
constexpr size_t kTreeDepthMax = 64;

enum class TreeKind : uint8_t { kFile = 0, kProgram = 1, kDirectory = 2 };

/// One record of a file tree; its bytes stay in the tree's buffer.
struct TreeItem {
  std::string name;
  TreeKind kind = TreeKind::kFile;
  size_t data_offset = 0;
  size_t data_length = 0;
};

/// A file tree read from an entry's data, its names checked.
struct FileTree {
  std::vector<TreeItem> items;
  /// Every directory the tree needs, parents before children.
  std::vector<std::string> dirs;
};

/// True when `name` may name a file of a tree (see above).
bool is_tree_name(const std::string& name);

/// Reads the records of a tree's bytes into `tree`. Returns "" when every
/// record is whole and well named, else why not ("record 3 has a bad name").
std::string parse_file_tree(const Bytes& data, FileTree* tree);

/// The package's file tree entry: its first 'd' entry, in a package of
/// format 3; nullopt when it has none.
std::optional<TocEntry> file_tree_entry(const LauncherState& state);

/// Writes the package's file tree into the work directory, a private one
/// of this run's. Returns 0 (also when the package has none), or -1 after
/// one line saying why: its data damaged, a bad record, or a failed write.
int extract_file_tree(const LauncherState& state);

/// One manifest line for a file.
std::string tree_manifest_line(uint64_t size, uint64_t inode, int64_t change_seconds,
                               int64_t change_nanoseconds, const std::string& name);

/// A manifest line read back.
struct TreeRecord {
  uint64_t size = 0;
  uint64_t inode = 0;
  int64_t change_seconds = 0;
  int64_t change_nanoseconds = 0;
  std::string name;
};

/// Reads a manifest into `records`; false when a line is not one
/// tree_manifest_line writes or names no tree file.
bool parse_tree_manifest(const std::string& text, std::vector<TreeRecord>* records);

/// Writes `tree` (whose bytes are `data`) as the new directory `name` inside
/// directory `parent`, which must not hold that name yet: directories made
/// one by one, files created new, no link ever followed. Sets `manifest`.
/// False, with what failed and the system's reason in `why`
/// ("name/pkg/data.txt: No space left on device"), when anything fails; what
/// was written is then removed again.
bool write_file_tree(int parent, const std::string& name, const Bytes& data,
                     const FileTree& tree, std::string* manifest, std::string* why);

/// True when directory `name` inside `parent` holds every file of
/// `manifest` as it was recorded: a regular file of this user's that no one
/// else may change, reached without following a link.
bool check_file_tree(int parent, const std::string& name, const std::string& manifest);

#endif  // ZOK_LAUNCHER_FILE_TREE_H_
