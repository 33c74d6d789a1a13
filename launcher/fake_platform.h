#ifndef ZOK_LAUNCHER_FAKE_PLATFORM_H_
#define ZOK_LAUNCHER_FAKE_PLATFORM_H_

// A recording stand-in for the operating system, for the unit tests and the
// fuzzer: files live in a map, messages and calls are recorded.

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "launcher/launcher_state.h"
#include "launcher/platform.h"

class FakePlatform : public Platform {
 public:
  // --- what the fake answers ---
  bool has_exe_path = true;
  std::string exe_path = "/opt/app/prog";
  std::string tmp = "/tmp/";
  std::map<std::string, std::string> env;
  std::map<std::string, Bytes> files;       ///< readable and written files by path
  std::set<std::string> refused;            ///< paths write_file fails for
  bool private_dir_fails = false;
  bool other_runs_share_dir = false;        ///< another run still uses the shared dir
  bool share_dir_fails = false;             ///< no shared lock can be taken
  std::set<std::string> open_to_others;     ///< directories other users can write
  std::string private_dir = "/tmp/_ZOKabc123/";
  ChildResult child{true, 0};
  std::map<std::string, int> libraries;     ///< loadable paths/names
  std::set<std::string> missing_symbols;
  bool no_aliases = false;
  bool locale_usable = true;
  std::string codeset = "UTF-8";
  bool parent_alive = true;
  std::string write_error = "No space left on device";  ///< reason of a refused write
  std::string load_error;                               ///< reason of a refused library
  CacheDisk* disk = nullptr;                            ///< the binary cache's, if any

  // --- what it was asked ---
  std::vector<std::string> messages;        ///< one "TITLE: TEXT" line per box
  std::string out;                          ///< standard output
  std::vector<std::string> made_dirs, removed_files, removed_dirs, loaded, shared_dirs;
  std::vector<std::string> written;         ///< paths, in order
  std::vector<std::string> swept, aliased;  ///< sweeps asked for, directories aliased
  int parent_watches = 0;
  int children_run = 0;
  std::string child_program;
  std::map<std::string, std::string> env_at_spawn;

  bool own_executable_path(std::string* path) override {
    *path = exe_path;
    return has_exe_path;
  }
  std::string temp_dir() override { return tmp; }
  std::optional<std::string> get_env(const std::string& name) override {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  }
  void set_env(const std::string& name, const std::string& value) override { env[name] = value; }
  void unset_env(const std::string& name) override { env.erase(name); }
  std::unique_ptr<ByteSource> open_read(const std::string& path) override {
    auto it = files.find(path);
    if (it == files.end()) return nullptr;
    return std::make_unique<MemorySource>(it->second);
  }
  std::string make_private_dir(const std::string& parent, const std::string& prefix) override {
    if (private_dir_fails) {
      last_error_ = write_error;
      return "";
    }
    made_dirs.push_back(parent + prefix);
    return private_dir;
  }
  bool write_file(const std::string& dir, const std::string& name, const Bytes& data) override {
    const std::string path = dir + name;
    if (refused.count(path) || refused.count(dir)) {
      last_error_ = write_error;
      return false;
    }
    files[path] = data;
    written.push_back(path);
    return true;
  }
  /// Collects the pieces; finish() writes them as write_file does.
  class Output : public OutputFile {
   public:
    Output(FakePlatform* platform, std::string dir, std::string name)
        : platform_(platform), dir_(std::move(dir)), name_(std::move(name)) {}
    bool write_at(uint64_t offset, const void* data, size_t length) override {
      std::lock_guard<std::mutex> hold(lock_);
      if (data_.size() < offset + length) data_.resize(offset + length);
      if (length > 0) std::memcpy(data_.data() + offset, data, length);
      return true;
    }
    bool finish() override {
      if (platform_->write_file(dir_, name_, data_)) return true;
      errno = ENOSPC;  // as write_error says
      return false;
    }

   private:
    FakePlatform* platform_;
    std::string dir_, name_;
    std::mutex lock_;
    Bytes data_;
  };
  std::unique_ptr<OutputFile> create_file(const std::string& dir,
                                          const std::string& name) override {
    return std::make_unique<Output>(this, dir, name);
  }
  void remove_file(const std::string& path) override {
    removed_files.push_back(path);
    files.erase(path);
  }
  void remove_dir(const std::string& path) override { removed_dirs.push_back(path); }
  /// Answers with the fake's other_runs_share_dir at the time it is asked.
  class Lock : public DirLock {
   public:
    explicit Lock(const FakePlatform* platform) : platform_(platform) {}
    bool sole_user() override { return !platform_->other_runs_share_dir; }

   private:
    const FakePlatform* platform_;
  };
  std::unique_ptr<DirLock> share_dir(const std::string& dir) override {
    shared_dirs.push_back(dir);
    if (share_dir_fails) return nullptr;
    return std::make_unique<Lock>(this);
  }
  void remove_unused_private_dirs(const std::string& parent, const std::string& prefix) override {
    swept.push_back(parent + prefix);
  }
  std::string directory_alias(const std::string& dir) override {
    if (no_aliases) return "";
    aliased.push_back(dir);
    return "/alias/" + std::to_string(aliased.size()) + "/";
  }
  bool text_locale_usable() override { return locale_usable; }
  std::string locale_codeset() override { return codeset; }
  bool end_with_parent() override {
    ++parent_watches;
    return parent_alive;
  }
  std::string last_error() override { return last_error_; }
  bool writable_by_others(const std::string& dir) override {
    return open_to_others.count(dir) != 0;
  }
  /// A directory of the fake's files and libraries: what it loads is
  /// recorded in `loaded` by its full path.
  class Dir : public CodeDir {
   public:
    Dir(FakePlatform* platform, std::string dir) : platform_(platform), dir_(std::move(dir)) {}
    bool has_file(const std::string& name) override {
      const std::string path = dir_ + name;
      return platform_->files.count(path) != 0 || platform_->libraries.count(path) != 0;
    }
    void* load_library(const std::string& name, std::string* reason) override {
      void* library = platform_->load_library(dir_ + name);
      if (library == nullptr) *reason = platform_->last_error();
      return library;
    }
    std::unique_ptr<ByteSource> open_read(const std::string& name) override {
      return platform_->open_read(dir_ + name);
    }
    std::string file_alias(const std::string& name) override {
      return has_file(name) ? dir_ + name : "";
    }
    bool write_file(const std::string& name, const Bytes& data) override {
      return platform_->write_file(dir_, name, data);
    }

   private:
    FakePlatform* platform_;
    std::string dir_;
  };
  std::unique_ptr<CodeDir> open_code_dir(const std::string& dir) override {
    if (writable_by_others(dir)) {
      last_error_ = dir + " is open to other users";
      return nullptr;
    }
    return std::make_unique<Dir>(this, dir);
  }
  CacheDisk* cache_disk() override { return disk; }
  ChildResult run_child(const std::string& program, char* const[]) override {
    ++children_run;
    child_program = program;
    env_at_spawn = env;
    return child;
  }
  void* load_library(const std::string& path) override {
    loaded.push_back(path);
    auto it = libraries.find(path);
    if (it != libraries.end()) return &it->second;
    last_error_ = load_error;
    return nullptr;
  }
  void* find_symbol(void* library, const char* name) override {
    if (library == nullptr || missing_symbols.count(name)) return nullptr;
    return library;  // never called: only whether it is there matters
  }
  void show_message(const char* title, const std::string& text) override {
    messages.push_back(message_line(title, text));
  }
  void print_stdout(const std::string& text) override { out += text; }

 private:
  std::string last_error_;
};

/// The program file every fake run starts from.
inline constexpr char kFakeProgram[] = "/opt/app/prog";

/// A fake system and the launcher state wired to it, for one test case.
struct FakeRun {
  FakePlatform platform;
  LauncherState state;
  int status = 0;
};

/// Makes `file` the program file of `run` and points the state's platform and
/// package path at it; nothing is opened yet.
inline void set_program(FakeRun& run, const Bytes& file) {
  run.platform.files[kFakeProgram] = file;
  run.state.platform = &run.platform;
  run.state.package_path = kFakeProgram;
}

/// Returns a fake run whose program file holds `file` (see set_program).
inline std::unique_ptr<FakeRun> fake_run(const Bytes& file) {
  auto run = std::make_unique<FakeRun>();
  set_program(*run, file);
  return run;
}

#endif  // ZOK_LAUNCHER_FAKE_PLATFORM_H_
