// Linux side of the platform interface.

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <langinfo.h>
#include <signal.h>
#include <spawn.h>
#include <sys/auxv.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "launcher/cache.h"
#include "launcher/file_tree.h"
#include "launcher/paths.h"
#include "launcher/platform.h"
#include "launcher/posix_files.h"

extern char** environ;

const char kExecutableSuffix[] = "";

namespace {

// The running child, for the forwarding handler; 0 when there is none (also
// once it has ended, before it is reaped, so its pid can never be reused).
volatile sig_atomic_t g_child_pid = 0;
// Whether the child runs in this process's group (see run_child).
volatile sig_atomic_t g_child_shares_group = 1;

// A signal that also reached the child by itself is not passed on again: one
// the terminal sent to its foreground group (Ctrl-C), or one sent to a whole
// process group the child is in (by the child or a process of ours).
bool reached_the_child_too(const siginfo_t* info) {
  if (info->si_code == SI_KERNEL) return g_child_shares_group != 0;
  if (info->si_code != SI_USER && info->si_code != SI_QUEUE) return false;
  if (!g_child_shares_group || info->si_pid <= 0) return false;
  return info->si_pid == g_child_pid || getpgid(info->si_pid) == getpgrp();
}

void forward_to_child(int signal_number, siginfo_t* info, void*) {
  const int saved = errno;
  const pid_t pid = g_child_pid;
  if (pid > 0 && !reached_the_child_too(info)) kill(pid, signal_number);
  errno = saved;
}

const int kWatchedSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};

// While the child runs, every watched signal the parent gets is passed on to
// the child unless it reached the child as well, so that the parent lives to
// clean up and the child ends as the signal asks.
class WaitingSignals {
 public:
  WaitingSignals() {
    for (size_t i = 0; i < 4; ++i) {
      struct sigaction action {};
      sigemptyset(&action.sa_mask);
      action.sa_sigaction = forward_to_child;
      action.sa_flags = SA_RESTART | SA_SIGINFO;
      // A disposition that cannot be changed stays as it was, and is not
      // restored later either.
      changed_[i] = sigaction(kWatchedSignals[i], &action, &saved_[i]) == 0;
    }
  }
  ~WaitingSignals() {
    for (size_t i = 0; i < 4; ++i) {
      if (changed_[i]) sigaction(kWatchedSignals[i], &saved_[i], nullptr);
    }
  }
  WaitingSignals(const WaitingSignals&) = delete;
  WaitingSignals& operator=(const WaitingSignals&) = delete;

 private:
  struct sigaction saved_[4];
  bool changed_[4] = {};
};

// True when this process has a controlling terminal: the child then stays in
// its process group, where the terminal's Ctrl-C and job control reach it.
bool has_controlling_terminal() {
  const int fd = open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  close(fd);
  return true;
}

ChildResult decode_wait_status(int status) {
  if (WIFEXITED(status)) return {true, WEXITSTATUS(status), 0};
  if (WIFSIGNALED(status)) return {true, 128 + WTERMSIG(status), WTERMSIG(status)};
  return {true, -1, 0};
}

// Waits until the child has ended without reaping it, forgets its pid, then
// reaps it: a forwarded signal can then never hit a recycled pid.
ChildResult wait_for_child(pid_t pid) {
  siginfo_t info{};
  while (waitid(P_PID, pid, &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) break;
  }
  g_child_pid = 0;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return {true, -1, 0};
  }
  return decode_wait_status(status);
}

// Starts `program` with the signal mask `mask`, in a process group of its own
// unless `share_group`; false when any step fails.
bool spawn_with_mask(const std::string& program, char* const argv[], const sigset_t& mask,
                     bool share_group, pid_t* pid) {
  posix_spawnattr_t attributes;
  if (posix_spawnattr_init(&attributes) != 0) return false;
  const short flags = POSIX_SPAWN_SETSIGMASK | (share_group ? 0 : POSIX_SPAWN_SETPGROUP);
  bool ok = posix_spawnattr_setsigmask(&attributes, &mask) == 0 &&
            posix_spawnattr_setpgroup(&attributes, 0) == 0 &&
            posix_spawnattr_setflags(&attributes, flags) == 0;
  ok = ok && posix_spawn(pid, program.c_str(), nullptr, &attributes, argv, environ) == 0;
  posix_spawnattr_destroy(&attributes);
  return ok;
}

// True when `fd` is the file this process runs: a file being run cannot be
// written (ETXTBSY), so a mapping of it can never lose its pages to a
// truncation, which would end the run with SIGBUS.
bool is_running_image(int fd) {
  struct stat file {}, image {};
  return fstat(fd, &file) == 0 && stat("/proc/self/exe", &image) == 0 &&
         file.st_dev == image.st_dev && file.st_ino == image.st_ino;
}

class FileSource : public ByteSource {
 public:
  FileSource(std::FILE* file, uint64_t size) : file_(file), size_(size) {}
  ~FileSource() override {
    if (map_ != nullptr && map_ != MAP_FAILED) munmap(map_, static_cast<size_t>(size_));
    std::fclose(file_);
  }
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  uint64_t size() const override { return size_; }
  int descriptor() const override { return fileno(file_); }

  bool read_at(uint64_t offset, void* out, size_t length) override {
    if (offset > size_ || length > size_ - offset) return false;
    if (length == 0) return true;
    if (fseeko(file_, static_cast<off_t>(offset), SEEK_SET) != 0) return false;
    return std::fread(out, 1, length, file_) == length;
  }

  // The whole file is mapped once, on the first view: entries are decoded
  // straight from the page cache, with no buffer to fill first.
  const unsigned char* view(uint64_t offset, size_t length) override {
    if (offset > size_ || length > size_ - offset || size_ == 0) return nullptr;
    if (map_ == nullptr) {
      map_ = is_running_image(fileno(file_))
                 ? mmap(nullptr, static_cast<size_t>(size_), PROT_READ, MAP_PRIVATE,
                        fileno(file_), 0)
                 : MAP_FAILED;
    }
    if (map_ == MAP_FAILED) return nullptr;
    return static_cast<const unsigned char*>(map_) + offset;
  }

 private:
  std::FILE* file_;
  uint64_t size_;
  void* map_ = nullptr;
};

// A file made under a temporary name beside its final one and written with
// pwrite, from several threads at once; renamed into place when finished,
// removed when it never was.
class TempOutputFile : public OutputFile {
 public:
  TempOutputFile(int fd, std::string temp, std::string path)
      : fd_(fd), temp_(std::move(temp)), path_(std::move(path)) {}
  ~TempOutputFile() override {
    if (fd_.valid() || !done_) unlink(temp_.c_str());
  }
  TempOutputFile(const TempOutputFile&) = delete;
  TempOutputFile& operator=(const TempOutputFile&) = delete;

  bool write_at(uint64_t offset, const void* data, size_t length) override {
    const auto* p = static_cast<const unsigned char*>(data);
    while (length > 0) {
      const ssize_t n = pwrite(fd_.get(), p, length, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) errno = ENOSPC;
      if (n <= 0) return false;
      p += n;
      offset += static_cast<uint64_t>(n);
      length -= static_cast<size_t>(n);
    }
    return true;
  }

  bool finish() override {
    const bool ok = fchmod(fd_.get(), 0755) == 0;
    const int error = errno;
    if (close(fd_.release()) != 0 || !ok) {
      if (!ok) errno = error;
      return false;
    }
    done_ = rename(temp_.c_str(), path_.c_str()) == 0;
    return done_;
  }

 private:
  Descriptor fd_;
  std::string temp_;
  std::string path_;
  bool done_ = false;
};

// Removes directory `name` inside `parent_fd` with the files directly in it
// when it is one this user made private and no run holds a lock on it.
void remove_if_unused(int parent_fd, const std::string& name) {
  const int fd = openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat info {};
  const bool ours = fstat(fd, &info) == 0 && info.st_uid == geteuid() &&
                    (info.st_mode & 07777) == 0700;
  // The exclusive lock keeps a starting run out until the files are gone; it
  // then sees the directory removed and makes its own.
  if (!ours || flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return;
  }
  empty_dir(fd);
  unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR);
  close(fd);
}

// A directory descriptor holding flock(LOCK_SH) until it is closed.
class FlockDirLock : public DirLock {
 public:
  explicit FlockDirLock(int fd) : fd_(fd) {}
  ~FlockDirLock() override { close(fd_); }
  FlockDirLock(const FlockDirLock&) = delete;
  FlockDirLock& operator=(const FlockDirLock&) = delete;

  bool sole_user() override { return flock(fd_, LOCK_EX | LOCK_NB) == 0; }

 private:
  int fd_;
};

class PosixPlatform : public Platform {
 public:
  bool own_executable_path(std::string* path) override {
    std::vector<char> buffer(4096);
    for (;;) {
      const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
      if (n <= 0) return false;
      if (static_cast<size_t>(n) < buffer.size()) {
        path->assign(buffer.data(), static_cast<size_t>(n));
        return true;
      }
      buffer.resize(buffer.size() * 2);
    }
  }

  std::string temp_dir() override { return temp_dir_from(get_env("TMPDIR")); }

  std::optional<std::string> get_env(const std::string& name) override {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  }

  void set_env(const std::string& name, const std::string& value) override {
    setenv(name.c_str(), value.c_str(), 1);
  }

  void unset_env(const std::string& name) override { unsetenv(name.c_str()); }

  std::unique_ptr<ByteSource> open_read(const std::string& path) override {
    // Close-on-exec: the child opens its own copy.
    std::FILE* file = std::fopen(path.c_str(), "rbe");
    if (file == nullptr) return nullptr;
    struct stat info {};
    if (fstat(fileno(file), &info) != 0 || !S_ISREG(info.st_mode)) {
      std::fclose(file);
      return nullptr;
    }
    return std::make_unique<FileSource>(file, static_cast<uint64_t>(info.st_size));
  }

  std::string make_private_dir(const std::string& parent, const std::string& prefix) override {
    // Made in the directory the walk checked, so that the run's files cannot
    // be moved away by whoever could move a directory above it.
    std::string why;
    Descriptor dir(open_checked_dir(parent, LastDir::kMayBeSticky, &why));
    if (!dir.valid()) {
      failed(why);
      return "";
    }
    std::string name;
    if (make_unique_entry(dir.get(), prefix, true, 0700, &name) < 0) {
      failed(std::strerror(errno));
      return "";
    }
    return parent + name + "/";
  }

  bool write_file(const std::string& dir, const std::string& name, const Bytes& data) override {
    std::string temp = dir + ".zok-XXXXXX";
    const int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return failed(std::strerror(errno));
    bool ok = write_all(fd, data.data(), data.size()) && fchmod(fd, 0755) == 0;
    int error = ok ? 0 : errno;
    if (close(fd) != 0 && ok) ok = false, error = errno;
    if (ok && rename(temp.c_str(), (dir + name).c_str()) == 0) return true;
    if (ok) error = errno;
    unlink(temp.c_str());
    return failed(std::strerror(error));
  }

  std::unique_ptr<OutputFile> create_file(const std::string& dir,
                                          const std::string& name) override {
    std::string temp = dir + ".zok-XXXXXX";
    const int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
      failed(std::strerror(errno));
      return nullptr;
    }
    return std::make_unique<TempOutputFile>(fd, temp, dir + name);
  }

  bool write_tree(const std::string& dir, const std::string& name, const Bytes& data,
                  const FileTree& tree, std::string* why) override {
    Descriptor checked(open_checked_dir(dir, LastDir::kStrict, why));
    Descriptor at(checked.valid() ? openat(checked.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                                  : -1);
    if (!at.valid()) {
      if (checked.valid()) *why = std::strerror(errno);
      *why = name + ": " + *why;
      return false;
    }
    std::string manifest;
    return write_file_tree(at.get(), name, data, tree, &manifest, why);
  }

  void remove_tree(const std::string& path) override {
    std::string dir = path;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    const size_t slash = dir.rfind('/');
    if (slash == std::string::npos || slash + 1 == dir.size()) return;
    Descriptor parent(open(slash == 0 ? "/" : dir.substr(0, slash).c_str(),
                           O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent.valid()) ::remove_tree(parent.get(), dir.substr(slash + 1));
  }

  void remove_file(const std::string& path) override { unlink(path.c_str()); }
  void remove_dir(const std::string& path) override { rmdir(path.c_str()); }

  std::unique_ptr<DirLock> share_dir(const std::string& dir) override {
    // Close-on-exec: programs the child starts must not keep the directory
    // locked after this run has ended.
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    while (flock(fd, LOCK_SH) != 0) {
      if (errno != EINTR) {
        close(fd);
        return nullptr;
      }
    }
    // A run cleaning up may have removed it while this one waited.
    struct stat info {};
    if (fstat(fd, &info) != 0 || info.st_nlink == 0) {
      close(fd);
      return nullptr;
    }
    return std::make_unique<FlockDirLock>(fd);
  }

  void remove_unused_private_dirs(const std::string& parent, const std::string& prefix) override {
    // Only where private directories are made: one that another user could
    // move could also hand this run a directory of ours from elsewhere.
    std::string why;
    Descriptor checked(open_checked_dir(parent, LastDir::kMayBeSticky, &why));
    if (!checked.valid()) return;
    DIR* listing = fdopendir(openat(checked.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (listing == nullptr) return;
    while (const dirent* item = readdir(listing)) {
      const std::string name = item->d_name;
      if (name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0) {
        remove_if_unused(dirfd(listing), name);
      }
    }
    closedir(listing);
  }

  bool writable_by_others(const std::string& dir) override {
    std::string why;
    Descriptor checked(open_checked_dir(dir, LastDir::kStrict, &why));
    return !checked.valid();
  }

  std::unique_ptr<CodeDir> open_code_dir(const std::string& dir) override {
    std::string why;
    Descriptor checked(open_checked_dir(dir, LastDir::kStrict, &why));
    if (!checked.valid()) {
      failed(why);
      return nullptr;
    }
    return make_code_dir(std::move(checked), dir, {});
  }

  CacheDisk* cache_disk() override { return &system_cache_disk(); }

  std::string directory_alias(const std::string& dir) override {
    // Held open until exit; the descriptor's name in /proc stands for it.
    const int fd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return "";
    const std::string alias = "/proc/self/fd/" + std::to_string(fd) + "/";
    struct stat seen {}, real {};
    if (stat(alias.c_str(), &seen) != 0 || fstat(fd, &real) != 0 || seen.st_ino != real.st_ino ||
        seen.st_dev != real.st_dev) {
      close(fd);
      return "";
    }
    return alias;
  }

  bool text_locale_usable() override {
    const char* current = std::setlocale(LC_CTYPE, nullptr);
    const std::string saved = current ? current : "C";
    const char* chosen = std::setlocale(LC_CTYPE, "");
    const bool usable =
        chosen != nullptr && std::strcmp(chosen, "C") != 0 && std::strcmp(chosen, "POSIX") != 0;
    std::setlocale(LC_CTYPE, saved.c_str());
    return usable;
  }

  std::string locale_codeset() override {
    const char* current = std::setlocale(LC_CTYPE, nullptr);
    const std::string saved = current ? current : "C";
    std::setlocale(LC_CTYPE, "");
    const char* codeset = nl_langinfo(CODESET);
    const std::string name = codeset ? codeset : "";
    std::setlocale(LC_CTYPE, saved.c_str());
    return name;
  }

  bool end_with_parent() override {
    const pid_t parent = getppid();
    // Without the request there is nothing more to check.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return true;
    return getppid() == parent && parent == first_parent_;
  }

  std::string last_error() override { return last_error_; }

  ChildResult run_child(const std::string& program, char* const argv[]) override {
    // With SIGCHLD ignored the kernel reaps the child by itself and its exit
    // status is lost, so the default comes back (for the child too).
    struct sigaction child_action {};
    if (sigaction(SIGCHLD, nullptr, &child_action) != 0) return {false, 0};
    if (child_action.sa_handler == SIG_IGN) {
      child_action.sa_handler = SIG_DFL;
      if (sigaction(SIGCHLD, &child_action, nullptr) != 0) return {false, 0};
    }
    // Block the watched signals across the spawn, so none is lost before its
    // handler is in place; the child gets back the mask we started with and,
    // untouched so far, our original dispositions.
    sigset_t watched, original;
    sigemptyset(&watched);
    for (int sig : kWatchedSignals) sigaddset(&watched, sig);
    if (sigprocmask(SIG_BLOCK, &watched, &original) != 0) return {false, 0};

    // Without a terminal, a signal sent to this process's whole group (by a
    // supervisor, say) would reach the child twice, once passed on; in a
    // group of its own it comes once.
    g_child_shares_group = has_controlling_terminal();
    pid_t pid = 0;
    if (!spawn_with_mask(program, argv, original, g_child_shares_group != 0, &pid)) {
      sigprocmask(SIG_SETMASK, &original, nullptr);
      return {false, 0};
    }
    g_child_pid = pid;
    // The child runs now: whatever fails from here on, it is waited for, so
    // that the files it uses are removed only after it has ended.
    WaitingSignals waiting;
    sigprocmask(SIG_SETMASK, &original, nullptr);
    return wait_for_child(pid);
  }

  std::string start_path() override {
    const auto* path = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
    return path != nullptr ? path : "";
  }

  bool is_own_link(const std::string& link, const std::string& target) override {
    struct stat own {}, leads_to {}, wanted {}, dir {};
    if (lstat(link.c_str(), &own) != 0 || !S_ISLNK(own.st_mode) || own.st_uid != geteuid()) {
      return false;
    }
    if (stat(link.c_str(), &leads_to) != 0 || stat(target.c_str(), &wanted) != 0 ||
        leads_to.st_dev != wanted.st_dev || leads_to.st_ino != wanted.st_ino) {
      return false;
    }
    const size_t slash = link.rfind('/');
    const std::string parent =
        slash == std::string::npos ? "." : slash == 0 ? "/" : link.substr(0, slash);
    return stat(parent.c_str(), &dir) == 0 && S_ISDIR(dir.st_mode) &&
           (dir.st_uid == geteuid() || dir.st_uid == 0) && (dir.st_mode & 022) == 0;
  }

  bool make_link(const std::string& dir, const std::string& name,
                 const std::string& target) override {
    const std::string temp = dir + ".zok-link-" + std::to_string(getpid());
    unlink(temp.c_str());
    if (symlink(target.c_str(), temp.c_str()) != 0) return failed(std::strerror(errno));
    if (rename(temp.c_str(), (dir + name).c_str()) == 0) return true;
    const int error = errno;
    unlink(temp.c_str());
    return failed(std::strerror(error));
  }

  void end_by_signal(int signal_number) override {
    // The child failed, not this process: no core file of the launcher.
    const struct rlimit no_core {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal_number, &action, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal_number);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    kill(getpid(), signal_number);
  }

  void* load_library(const std::string& path) override {
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (library == nullptr) {
      const char* reason = dlerror();
      failed(reason ? reason : "");
    }
    return library;
  }

  void* find_symbol(void* library, const char* name) override { return dlsym(library, name); }

  void show_message(const char* title, const std::string& text) override {
    const std::string line = message_line(title, text) + "\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
  }

  void print_stdout(const std::string& text) override {
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
  }

 private:
  bool failed(const std::string& reason) {
    last_error_ = reason;
    return false;
  }

  // The parent as it was when this process started, before any work.
  const pid_t first_parent_ = getppid();
  std::string last_error_;
};

}  // namespace

Platform& system_platform() {
  static PosixPlatform* platform = new PosixPlatform;
  return *platform;
}
