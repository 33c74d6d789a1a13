#ifndef ZOK_LAUNCHER_PLATFORM_H_
#define ZOK_LAUNCHER_PLATFORM_H_

#include <memory>
#include <optional>
#include <string>

#include "launcher/byte_source.h"

class CacheDisk;
struct FileTree;

/// Suffix every executable's file name carries on this platform ("" on Linux,
/// ".exe" on Windows); the package path is formed with it.
extern const char kExecutableSuffix[];

/// Result of running the child process to its end.
struct ChildResult {
  bool started = false;  ///< false: the child could not be created at all
  int status = 0;        ///< exit code, or 128 + signal number when killed
  int signal = 0;        ///< the signal that ended the child; 0 when it exited
};

/// A shared lock on a directory of extracted files (see Platform::share_dir).
class DirLock {
 public:
  virtual ~DirLock() = default;
  /// True when no other process shares the directory (the lock is then held
  /// exclusively): this run is the last user of the files and may remove them.
  virtual bool sole_user() = 0;
};

/// A directory of binaries held open for the run. Its files are opened
/// through it and loaded through their own descriptors, so a file is loaded
/// as it was when it was checked, whatever becomes of its path meanwhile.
class CodeDir {
 public:
  virtual ~CodeDir() = default;

  /// True when `name` is a file here that code may come from: a regular file,
  /// not a link, that only root or this user can change.
  virtual bool has_file(const std::string& name) = 0;
  /// Loads library `name` (see has_file) with its symbols global. Returns
  /// nullptr with the reason in `reason` when it cannot be loaded.
  virtual void* load_library(const std::string& name, std::string* reason) = 0;
  /// Opens file `name` (see has_file) for reading; nullptr when it is not one.
  virtual std::unique_ptr<ByteSource> open_read(const std::string& name) = 0;
  /// A path that opens file `name` (see has_file) as it was when it was
  /// checked, whatever becomes of its name meanwhile, valid until the run
  /// ends; "" when it is not such a file.
  virtual std::string file_alias(const std::string& name) = 0;
  /// Writes file `name` whole, under a temporary name renamed into place, so
  /// that a run reading it at the same time sees the old file or the new one.
  virtual bool write_file(const std::string& name, const Bytes& data) = 0;
};

/// Everything the launcher asks of the operating system, the binary cache's
/// file system included (cache_disk). The logic talks only to this
/// interface, so tests can hand it a recording fake; the real one is in
/// platform_posix.cc.
class Platform {
 public:
  virtual ~Platform() = default;

  /// Full path of the running executable; false when it cannot be obtained.
  virtual bool own_executable_path(std::string* path) = 0;

  /// Directory for temporary files, always ending in "/".
  virtual std::string temp_dir() = 0;

  /// Value of an environment variable, or nullopt when it is absent.
  virtual std::optional<std::string> get_env(const std::string& name) = 0;
  /// Sets a variable in this process's environment (children inherit it).
  virtual void set_env(const std::string& name, const std::string& value) = 0;
  /// Removes a variable from this process's environment.
  virtual void unset_env(const std::string& name) = 0;

  /// Opens a file for reading; nullptr when it cannot be opened.
  virtual std::unique_ptr<ByteSource> open_read(const std::string& path) = 0;

  /// Creates a new directory only this user can enter, named `prefix` plus a
  /// unique suffix, inside `parent` (which ends in "/"). Returns its path with
  /// a trailing "/", or "" on failure, also when users other than root and
  /// this one could move `parent` or a directory above it (see
  /// writable_by_others; `parent` itself may be a sticky one such as /tmp).
  virtual std::string make_private_dir(const std::string& parent,
                                       const std::string& prefix) = 0;

  /// Writes `data` to dir + name through a new temporary file renamed over the
  /// final name, so a file another process has mapped is never truncated.
  /// Returns false (leaving nothing behind) when any step fails.
  virtual bool write_file(const std::string& dir, const std::string& name,
                          const Bytes& data) = 0;

  /// Makes a new file that is to become dir + name, to be written piece by
  /// piece (from several threads at once) under a temporary name; its
  /// finish() renames it over the final name, as write_file does. One never
  /// finished leaves nothing behind. nullptr (see last_error) when it cannot
  /// be made; a failed write sets errno.
  virtual std::unique_ptr<OutputFile> create_file(const std::string& dir,
                                                  const std::string& name) = 0;
  /// Writes file tree `tree` (read from `data`, see file_tree.h) as the new
  /// directory dir + name. False, with what failed below `dir` and why in
  /// `why` ("name/pkg/x.txt: No space left on device") and nothing of it
  /// left, when that fails or `dir` is not one that only root and this user
  /// can change.
  virtual bool write_tree(const std::string& dir, const std::string& name, const Bytes& data,
                          const FileTree& tree, std::string* why) {
    (void)dir, (void)name, (void)data, (void)tree;
    *why = "file trees cannot be written here";
    return false;
  }
  /// Deletes directory `path` with everything in it (links are deleted, never
  /// followed); failures are ignored.
  virtual void remove_tree(const std::string& path) { (void)path; }

  /// Deletes a file; failures are ignored.
  virtual void remove_file(const std::string& path) = 0;
  /// Deletes an empty directory; failures are ignored.
  virtual void remove_dir(const std::string& path) = 0;
  /// Takes a shared lock on directory `dir`, held until the lock is destroyed
  /// or the process ends: every run extracting into one directory holds it
  /// while its files are in use. Waits while another run holds it exclusively
  /// (it is removing its files). Returns nullptr when the directory cannot be
  /// locked or was removed before the lock was taken.
  virtual std::unique_ptr<DirLock> share_dir(const std::string& dir) = 0;

  /// Removes the private directories named `prefix` plus six characters in
  /// `parent` that this user made and that no run holds a shared lock on
  /// (left by runs that were killed), with the files directly inside them.
  /// Nothing, where make_private_dir would refuse `parent`.
  virtual void remove_unused_private_dirs(const std::string& parent,
                                          const std::string& prefix) = 0;

  /// The file system of the user's binary cache (cache.h), or nullptr where
  /// there is none (the default).
  virtual CacheDisk* cache_disk() { return nullptr; }

  /// True when users other than root and this one may create or replace
  /// files in directory `dir`: it, or a directory above it, is theirs or open
  /// to them (group or world write permission; a sticky directory above it
  /// counts as closed, since its names can be moved only by their owners).
  /// Also true when `dir` cannot be looked at.
  virtual bool writable_by_others(const std::string& dir) = 0;

  /// Opens directory `dir` to load code from. Returns nullptr, with the
  /// reason in last_error, when it cannot be opened or writable_by_others
  /// holds for it.
  virtual std::unique_ptr<CodeDir> open_code_dir(const std::string& dir) = 0;

  /// Returns another name for directory `dir` that holds no ":" and stays
  /// valid until the process ends (ending in "/"), or "" when there is none.
  virtual std::string directory_alias(const std::string& dir) = 0;

  /// False when the locale the environment selects for text is C or POSIX,
  /// or is not installed: text I/O would then be ASCII.
  virtual bool text_locale_usable() = 0;
  /// The character set of the locale the environment selects for text, as
  /// the C library names it ("UTF-8", "ISO-8859-1", "ANSI_X3.4-1968").
  virtual std::string locale_codeset() = 0;

  /// Asks the system to end this process when its parent ends. False when
  /// the parent has already ended (or the request failed).
  virtual bool end_with_parent() = 0;

  /// The system's reason for the last failure of write_file,
  /// make_private_dir, open_code_dir or load_library.
  virtual std::string last_error() = 0;

  /// Starts `program` with `argv` (null-terminated, passed unchanged), this
  /// process's environment, standard streams and working directory, and waits
  /// for it. While waiting, console interrupts are left to the child and
  /// termination requests are passed on to it.
  virtual ChildResult run_child(const std::string& program, char* const argv[]) = 0;

  /// The path this process was started through, as given to exec: a link's
  /// own path, where own_executable_path resolves links. "" when unknown.
  virtual std::string start_path() { return ""; }
  /// True when `link` is a symbolic link of this user's that leads to the
  /// file `target`, in a directory that only its owner (this user or root)
  /// can change.
  virtual bool is_own_link(const std::string& link, const std::string& target) {
    (void)link, (void)target;
    return false;
  }
  /// Makes dir + name a symbolic link to `target`, replacing what is there.
  /// False when it cannot (see last_error).
  virtual bool make_link(const std::string& dir, const std::string& name,
                         const std::string& target) {
    (void)dir, (void)name, (void)target;
    return false;
  }
  /// Ends this process as `signal` would by default, without a core file.
  /// Returns only when that signal does not end a process.
  virtual void end_by_signal(int signal) { (void)signal; }

  /// Loads a shared library by a bare name, found by the system's search,
  /// with its symbols global; nullptr on failure. The package's own binaries
  /// are loaded through a CodeDir instead.
  virtual void* load_library(const std::string& path) = 0;
  /// Address of an exported name, or nullptr.
  virtual void* find_symbol(void* library, const char* name) = 0;

  /// Shows one message box: "TITLE: TEXT" on standard error.
  virtual void show_message(const char* title, const std::string& text) = 0;
  /// Prints text on standard output as is.
  virtual void print_stdout(const std::string& text) = 0;
};

/// The platform of the running system.
Platform& system_platform();

/// Title of the messages for failures that stop the run.
extern const char kFatalTitle[];
/// Title of the messages for entry read and inflation failures.
extern const char kErrorTitle[];

/// Shows `text` titled "Fatal Error!".
void show_fatal(Platform& platform, const std::string& text);
/// Shows `text` titled "Error!".
void show_error(Platform& platform, const std::string& text);

/// Given a message box's text, returns the one line shown for it: the text
/// without its trailing line ends.
std::string message_line(const char* title, const std::string& text);

#endif  // ZOK_LAUNCHER_PLATFORM_H_
