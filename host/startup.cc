#include "host/startup.h"

#include <string>

#include "host/entry_points.h"
#include "host/host_state.h"
#include "launcher/launcher_state.h"
#include "launcher/package.h"
#include "launcher/platform.h"

namespace {

const char kPathVariable[] = "PYTHONPATH";

bool two_directories(const std::string& home_dir, const std::optional<std::string>& work_dir) {
  return work_dir && *work_dir != home_dir;
}

// The interpreter wants wide text; the buffer must live as long as it does.
const wchar_t* wide(const EntryPointTable& python, const std::string& text) {
  return python.Py_DecodeLocale(text.c_str(), nullptr);
}

// Returns the list [package path, argv[1], ...] or nullptr with an error set.
PyObject* argument_list(const LauncherState& state, const EntryPointTable& python, int argc,
                        char* argv[]) {
  PyObject* list = python.PyList_New(0);
  if (list == nullptr) return nullptr;
  for (int i = 0; i < (argc < 1 ? 1 : argc); ++i) {
    // Decoded as file names are, so that bytes that are not UTF-8 survive.
    const char* text = i == 0 ? state.package_path.c_str() : argv[i];
    PyObject* item = python.PyUnicode_DecodeFSDefault(text);
    if (item == nullptr || python.PyList_Append(list, item) != 0) return nullptr;
  }
  return list;
}

// The directories given to the interpreter before it started were decoded
// with the locale of that moment; made again with the file-system encoding,
// they compare equal to every other path the program builds from the same bytes.
int set_search_dirs(const EntryPointTable& python, const SearchPath& search_path) {
  PyObject* list = python.PyList_New(0);
  if (list == nullptr) return -1;
  for (const std::string& dir : search_path.dirs) {
    PyObject* item = python.PyUnicode_DecodeFSDefault(dir.c_str());
    if (item == nullptr || python.PyList_Append(list, item) != 0) return -1;
  }
  PyObject* sys = python.PyImport_ImportModule("sys");
  if (sys == nullptr) return -1;
  return python.PyObject_SetAttrString(sys, "path", list);
}

int set_argv(const LauncherState& state, const EntryPointTable& python, int argc,
             char* argv[]) {
  PyObject* list = argument_list(state, python, argc, argv);
  if (list == nullptr) return -1;
  PyObject* sys = python.PyImport_ImportModule("sys");
  if (sys == nullptr) return -1;
  return python.PyObject_SetAttrString(sys, "argv", list);
}

// The interpreter splits its start-up path at ":", so a directory whose name
// holds one is handed over under an alias without it; sys.path gets the real
// names afterwards.
std::string interpreter_name(Platform& platform, const std::string& dir) {
  if (dir.find(':') == std::string::npos) return dir;
  const std::string alias = platform.directory_alias(dir);
  return alias.empty() ? dir : alias;
}

std::optional<std::string> interpreter_work_dir(const LauncherState& state,
                                                const std::string& home_name) {
  if (!state.work_dir) return std::nullopt;
  if (*state.work_dir == state.home_dir) return home_name;
  return interpreter_name(*state.platform, *state.work_dir);
}

// Returns the module `name` when something has imported it, else nullptr.
PyObject* imported_module(const EntryPointTable& python, const char* name) {
  PyObject* sys = python.PyImport_ImportModule("sys");
  PyObject* dict = sys ? python.PyModule_GetDict(sys) : nullptr;
  PyObject* modules = dict ? python.PyDict_GetItemString(dict, "modules") : nullptr;
  return modules ? python.PyDict_GetItemString(modules, name) : nullptr;
}

// Adds `text` (decoded as file names are) under `key`; returns 0 or -1.
int set_text_item(const EntryPointTable& python, PyObject* dict, const char* key,
                  const std::string& text) {
  PyObject* value = python.PyUnicode_DecodeFSDefault(text.c_str());
  return value && python.PyDict_SetItemString(dict, key, value) == 0 ? 0 : -1;
}

// Where this run's binaries come from, for a program that must tell its own
// files from the ones it serves: sys._zok = {"work_dir": ..., "work_dir_kind":
// "cache" | "private" | "home", "cache_root": ...}, each key only when known.
int set_run_facts(const LauncherState& state, const EntryPointTable& python) {
  PyObject* facts = python.PyDict_New();
  if (facts == nullptr) return -1;
  if (state.work_dir) {
    const char* kind = state.work_dir_is_cache        ? "cache"
                       : *state.work_dir == state.home_dir ? "home"
                                                           : "private";
    if (set_text_item(python, facts, "work_dir", *state.work_dir) != 0 ||
        set_text_item(python, facts, "work_dir_kind", kind) != 0) {
      return -1;
    }
  }
  if (state.cache_root && set_text_item(python, facts, "cache_root", *state.cache_root) != 0) {
    return -1;
  }
  PyObject* sys = python.PyImport_ImportModule("sys");
  return sys ? python.PyObject_SetAttrString(sys, "_zok", facts) : -1;
}

// The interpreter's copy of the environment before os is imported: bytes to
// bytes in posix.environ, from which os.environ is made on first import.
int restore_posix_environ(const EntryPointTable& python,
                          const std::optional<std::string>& user_path) {
  PyObject* posix = python.PyImport_ImportModule("posix");
  PyObject* dict = posix ? python.PyModule_GetDict(posix) : nullptr;
  PyObject* environ = dict ? python.PyDict_GetItemString(dict, "environ") : nullptr;
  if (environ == nullptr) return -1;
  if (python.PyObject_CallMethod(environ, "pop", "yy", "_ZOKPASS2", "") == nullptr) return -1;
  if (!user_path) {
    return python.PyObject_CallMethod(environ, "pop", "yy", kPathVariable, "") ? 0 : -1;
  }
  return python.PyObject_CallMethod(environ, "__setitem__", "yy", kPathVariable,
                                    user_path->c_str())
             ? 0
             : -1;
}

// The environment the interpreter copied at start is the launcher's; the
// program and the processes it starts get the user's: no _ZOKPASS2 (a packed
// program started from this one must extract its own files) and PYTHONPATH
// as it was. The process environment is set here; the interpreter's copy is
// changed where it is, in os.environ when os is already imported, else in
// posix.environ: importing os only for this would cost a small program a
// tenth of its start.
int restore_environment(Platform& platform, const EntryPointTable& python,
                        const std::optional<std::string>& user_path) {
  platform.unset_env("_ZOKPASS2");
  if (user_path) {
    platform.set_env(kPathVariable, *user_path);
  } else {
    platform.unset_env(kPathVariable);
  }
  PyObject* os = imported_module(python, "os");
  if (os == nullptr) return restore_posix_environ(python, user_path);
  PyObject* dict = python.PyModule_GetDict(os);
  PyObject* environ = dict ? python.PyDict_GetItemString(dict, "environ") : nullptr;
  if (environ == nullptr) return -1;
  if (python.PyObject_CallMethod(environ, "pop", "ss", "_ZOKPASS2", "") == nullptr) return -1;
  if (!user_path) {
    return python.PyObject_CallMethod(environ, "pop", "ss", kPathVariable, "") ? 0 : -1;
  }
  // Decoded as the interpreter decodes the environment, so the bytes survive.
  PyObject* value = python.PyUnicode_DecodeFSDefault(user_path->c_str());
  if (value == nullptr) return -1;
  return python.PyObject_CallMethod(environ, "__setitem__", "sO", kPathVariable, value) ? 0 : -1;
}

}  // namespace

SearchPath python_search_path(const std::string& home_dir,
                              const std::optional<std::string>& work_dir, bool home_trusted) {
  SearchPath path;
  if (two_directories(home_dir, work_dir)) path.roots.push_back(*work_dir);
  if (home_trusted) path.roots.push_back(home_dir);
  path.dirs = path.roots;
  path.entries = static_cast<int>(path.dirs.size());
  for (const std::string& dir : path.dirs) path.value += (path.value.empty() ? "" : ":") + dir;
  const size_t whole = sizeof "PYTHONPATH=" - 1 + path.value.size();
  // The home directory's trailing "/" goes, except for the root itself: an
  // empty entry would mean the current directory, wherever that is.
  if (home_trusted && whole > 14 && path.dirs.back().size() > 1) {
    path.value.pop_back();
    path.dirs.back().pop_back();
  }
  return path;
}

std::string module_search_path(const SearchPath& search_path, const std::string& zip_name) {
  std::string text = search_path.value;
  for (const std::string& root : search_path.roots) {
    text += (text.empty() ? "" : ":") + root + zip_name;
  }
  return text;
}

int apply_runtime_options(const LauncherState& state, HostState& host) {
  const EntryPointTable& python = host.python;
  for (const TocEntry& entry : TocEntries(state.toc, {kOptionEntry})) {
    if (entry.name.empty()) continue;
    switch (entry.name[0]) {
      case 'W':
        // The text starts after "W" and one separator; an option without text has no effect.
        if (state.trailer.python_version > 20 && entry.name.size() > 2) {
          if (const wchar_t* text = wide(python, entry.name.substr(2))) {
            python.PySys_AddWarnOption(text);
          }
        }
        break;
      case 's':
        *python.Py_NoSiteFlag = 0;
        break;
      case 'u':
        // No text mode to leave on this platform: unbuffered binary stdio is the nearest.
        *python.Py_UnbufferedStdioFlag = 1;
        break;
      case 'v':
        *python.Py_VerboseFlag = 1;
        break;
      default:
        break;
    }
  }
  return 0;
}

int start_interpreter(const LauncherState& state, HostState& host, int argc, char* argv[]) {
  const EntryPointTable& python = host.python;
  Platform& platform = *state.platform;
  // Code is never taken from a directory other users can write.
  const bool home_trusted = !platform.writable_by_others(state.home_dir);
  const SearchPath search_path = python_search_path(state.home_dir, state.work_dir, home_trusted);
  const std::string home_name = interpreter_name(platform, state.home_dir);
  const SearchPath given =
      python_search_path(home_name, interpreter_work_dir(state, home_name), home_trusted);
  const std::optional<std::string> user_path = platform.get_env(kPathVariable);
  platform.set_env(kPathVariable, given.value);
  platform.unset_env("PYTHONHOME");
  *python.Py_NoSiteFlag = 1;
  apply_runtime_options(state, host);
  // What python3 does under a locale that cannot carry text: UTF-8 mode,
  // unless the user chose with PYTHONUTF8.
  if (!platform.get_env("PYTHONUTF8") && !platform.text_locale_usable()) *python.Py_UTF8Mode = 1;
  if (const wchar_t* name = wide(python, state.package_path)) python.Py_SetProgramName(name);
  // A bundled library comes with its own encodings zip; the system's own
  // library finds its standard library by itself.
  if (host.library_dir && !host.library_dir->empty()) {
    const std::string modules =
        module_search_path(given, python_zip_name(state.trailer.python_version));
    if (const wchar_t* text = wide(python, modules)) python.Py_SetPath(text);
  }
  python.Py_Initialize();
  const std::string cut = "import sys; del sys.path[" + std::to_string(search_path.entries) + ":]";
  // The statement prints and clears its own error, so its result tells.
  const bool started = python.PyRun_SimpleString(cut.c_str()) == 0 &&
                       set_search_dirs(python, search_path) == 0 &&
                       set_argv(state, python, argc, argv) == 0 &&
                       set_run_facts(state, python) == 0 &&
                       restore_environment(platform, python, user_path) == 0;
  if (!started || python.PyErr_Occurred() != nullptr) {
    show_fatal(platform, "Error detected starting Python VM.");
    return -1;
  }
  return 0;
}
