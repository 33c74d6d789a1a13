/*
 * Decodes a packed file tree from the package, checks it and has it unpacked into the work
 * directory. extract_file_tree finds the entry, reads its bytes, lets parse_file_tree turn them
 * into items and directories, and passes bytes and result to the platform's write_tree. The
 * manifest functions form a separate pair: one writes a line with a file's size, inode and change
 * time, the other reads such lines back for comparison.
 */
#include "launcher/file_tree.h"

#include <cstring>
#include <set>

#include "launcher/entry_reader.h"
#include "launcher/launcher_state.h"
#include "launcher/package.h"
#include "launcher/paths.h"
#include "launcher/platform.h"

const unsigned char kTreeMagic[8] = {'Z', 'O', 'K', 'T', 'R', 'E', 'E', 0x01};

namespace {

// Eight bytes of magic and a big-endian 32-bit record count.
constexpr size_t kTreeHeader = 12;
// Kind in one byte, name length in two, data length in four; the name and the data follow.
constexpr size_t kRecordFixed = 7;

uint32_t read_be16(const unsigned char* p) { return uint32_t{p[0]} << 8 | p[1]; }

// The directory part of `name` ("" for a name with no "/").
std::string parent_of(const std::string& name) {
  const size_t slash = name.rfind('/');
  return slash == std::string::npos ? "" : name.substr(0, slash);
}

// Adds `dir` and the directories above it to `dirs` (once each).
void add_dirs(const std::string& dir, std::set<std::string>* dirs) {
  // Stops at a directory already in the set, since its parents went in with it: after "a/b/c",
  // adding "a/b/d" ends at "a/b".
  for (std::string at = dir; !at.empty() && dirs->insert(at).second; at = parent_of(at)) {
  }
}

}  // namespace

bool is_tree_name(const std::string& name) {
  if (name.empty() || name.size() > kTreeNameMax) return false;
  size_t depth = 0;
  size_t start = 0;
  // The <= lets a final "/" be seen: for "a/" the last round starts at the end, finds a part of
  // length 0 and refuses it. "/a" and "a//b" fail the same way.
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    const size_t length = end - start;
    const char* part = name.data() + start;
    // A line end would cut the name's line in the manifest.
    if (length == 0 || (length == 1 && part[0] == '.') ||
        (length == 2 && part[0] == '.' && part[1] == '.') ||
        std::memchr(part, '\0', length) != nullptr || std::memchr(part, '\n', length) != nullptr) {
      return false;
    }
    if (++depth > kTreeDepthMax) return false;
    start = end + 1;
  }
  return true;
}

// Returns "" on success, else the reason; tree may then be half filled and must not be used.
std::string parse_file_tree(const Bytes& data, FileTree* tree) {
  tree->items.clear();
  tree->dirs.clear();
  if (data.size() < kTreeHeader || std::memcmp(data.data(), kTreeMagic, sizeof kTreeMagic) != 0) {
    return "no file tree";
  }
  const uint32_t count = read_be32(data.data() + 8);
  std::set<std::string> names;
  std::set<std::string> dirs;
  size_t at = kTreeHeader;
  for (uint32_t i = 0; i < count; ++i) {
    const std::string where = "record " + std::to_string(i + 1);
    if (data.size() - at < kRecordFixed) return where + " is cut short";
    const unsigned char* p = data.data() + at;
    const uint8_t kind = p[0];
    const size_t name_length = read_be16(p + 1);
    const size_t data_length = read_be32(p + 3);
    at += kRecordFixed;
    // at never passes data.size(), so the subtractions cannot wrap. With 10 bytes left, a name of
    // 4 leaves 6, too few for 7 bytes of data.
    if (data.size() - at < name_length || data.size() - at - name_length < data_length) {
      return where + " runs past the end";
    }
    TreeItem item;
    item.name.assign(reinterpret_cast<const char*>(data.data() + at), name_length);
    item.data_offset = at + name_length;
    item.data_length = data_length;
    at += name_length + data_length;
    if (kind > static_cast<uint8_t>(TreeKind::kDirectory)) return where + " is of no known kind";
    item.kind = static_cast<TreeKind>(kind);
    if (!is_tree_name(item.name)) return where + " has a bad name";
    if (!names.insert(item.name).second) return where + " names " + item.name + " again";
    if (item.kind == TreeKind::kDirectory) {
      if (data_length != 0) return where + " is a directory with data";
      add_dirs(item.name, &dirs);
    } else {
      // A file's directories need no record of their own: "a/b" alone yields "a".
      add_dirs(parent_of(item.name), &dirs);
    }
    tree->items.push_back(std::move(item));
  }
  if (at != data.size()) return "bytes after the last record";
  // A file's name may not be a directory's too: "a" and "a/b" cannot both be files.
  for (const TreeItem& item : tree->items) {
    if (item.kind != TreeKind::kDirectory && dirs.count(item.name) != 0) {
      return item.name + " is a file and a directory";
    }
  }
  // std::set orders "a" before "a/b": parents come first.
  tree->dirs.assign(dirs.begin(), dirs.end());
  return "";
}

std::optional<TocEntry> file_tree_entry(const LauncherState& state) {
  if (state.trailer.format < kFormatTree) return std::nullopt;
  for (const TocEntry& entry : TocEntries(state.toc, {kFileTreeEntry})) return entry;
  return std::nullopt;
}

// Returns 0 also when there is no tree or no work directory, and -1 after a failure.
int extract_file_tree(const LauncherState& state) {
  const std::optional<TocEntry> entry = file_tree_entry(state);
  if (!entry || !state.work_dir) return 0;
  Platform& platform = *state.platform;
  if (!is_plain_file_name(entry->name)) {
    show_error(platform, "Bad file name for file tree: " + entry->name);
    return -1;
  }
  Bytes data;
  if (read_entry_data(state, *entry, &data) != 0) return -1;
  FileTree tree;
  std::string why = parse_file_tree(data, &tree);
  if (!why.empty()) {
    show_error(platform, "Bad file tree " + entry->name + ": " + why);
    return -1;
  }
  if (!platform.write_tree(*state.work_dir, entry->name, data, tree, &why)) {
    show_fatal(platform, "Cannot write " + *state.work_dir + why);
    return -1;
  }
  return 0;
}

std::string tree_manifest_line(uint64_t size, uint64_t inode, int64_t change_seconds,
                               int64_t change_nanoseconds, const std::string& name) {
  // The nanoseconds are a plain number without padding, so "5.7" means 5 s and 7 ns. The name goes
  // last as it may contain spaces.
  return std::to_string(size) + " " + std::to_string(inode) + " " +
         std::to_string(change_seconds) + "." + std::to_string(change_nanoseconds) + " " + name +
         "\n";
}

namespace {

// Reads a decimal number of at most 19 digits ending at `stop`; false when
// there is none.
bool read_number(const std::string& text, size_t* at, char stop, uint64_t* value) {
  size_t digits = 0;
  *value = 0;
  // 19 digits always fit, 9999999999999999999 being below 2^64; a twentieth is left unread and
  // fails the test for stop.
  while (*at < text.size() && text[*at] >= '0' && text[*at] <= '9' && digits < 19) {
    *value = *value * 10 + static_cast<uint64_t>(text[*at] - '0');
    ++*at;
    ++digits;
  }
  if (digits == 0 || *at >= text.size() || text[*at] != stop) return false;
  ++*at;
  return true;
}

}  // namespace

// Empty text is valid and gives no records; on false, records may hold the lines read so far.
bool parse_tree_manifest(const std::string& text, std::vector<TreeRecord>* records) {
  records->clear();
  size_t at = 0;
  while (at < text.size()) {
    TreeRecord record;
    uint64_t seconds = 0;
    uint64_t nanoseconds = 0;
    if (!read_number(text, &at, ' ', &record.size) || !read_number(text, &at, ' ', &record.inode) ||
        !read_number(text, &at, '.', &seconds) || !read_number(text, &at, ' ', &nanoseconds)) {
      return false;
    }
    // A last line without its line end is refused, so a manifest cut off within a name is not
    // taken for a whole one.
    const size_t end = text.find('\n', at);
    if (end == std::string::npos) return false;
    record.name = text.substr(at, end - at);
    record.change_seconds = static_cast<int64_t>(seconds);
    record.change_nanoseconds = static_cast<int64_t>(nanoseconds);
    if (!is_tree_name(record.name)) return false;
    records->push_back(std::move(record));
    at = end + 1;
  }
  return true;
}
