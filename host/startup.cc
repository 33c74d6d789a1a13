#include "host/startup.h"

#include <string>
#include <utility>
#include <vector>

#include "host/command_line.h"
#include "host/entry_points.h"
#include "host/host_state.h"
#include "launcher/entry_reader.h"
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

// Returns a list of `texts` or nullptr with an error set.
PyObject* text_list(const EntryPointTable& python, const std::vector<std::string>& texts) {
  PyObject* list = python.PyList_New(0);
  if (list == nullptr) return nullptr;
  for (const std::string& text : texts) {
    // Decoded as file names are, so that bytes that are not UTF-8 survive.
    PyObject* item = python.PyUnicode_DecodeFSDefault(text.c_str());
    if (item == nullptr || python.PyList_Append(list, item) != 0) return nullptr;
  }
  return list;
}

// sys.argv: the python3 command line's when this process runs as the
// interpreter, else [package path, argv[1], ...].
std::vector<std::string> script_arguments(const LauncherState& state, const HostState& host,
                                          int argc, char* argv[]) {
  if (host.command) return host.command->argv;
  std::vector<std::string> args{state.package_path};
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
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

// Sets sys.argv, sys.orig_argv (the command line as given) and
// sys.executable: the run's interpreter entry, through which the program and
// the standard library start interpreters of this package; the executable
// itself when there is none.
int set_argv(const LauncherState& state, const HostState& host, int argc, char* argv[]) {
  const EntryPointTable& python = host.python;
  PyObject* sys = python.PyImport_ImportModule("sys");
  PyObject* args = text_list(python, script_arguments(state, host, argc, argv));
  PyObject* given = text_list(python, std::vector<std::string>(argv, argv + (argc < 0 ? 0 : argc)));
  const std::string& executable =
      state.interpreter_entry.empty() ? state.package_path : state.interpreter_entry;
  PyObject* entry = python.PyUnicode_DecodeFSDefault(executable.c_str());
  if (sys == nullptr || args == nullptr || given == nullptr || entry == nullptr) return -1;
  return python.PyObject_SetAttrString(sys, "argv", args) == 0 &&
                 python.PyObject_SetAttrString(sys, "orig_argv", given) == 0 &&
                 python.PyObject_SetAttrString(sys, "executable", entry) == 0 &&
                 python.PyObject_SetAttrString(sys, "_base_executable", entry) == 0
             ? 0
             : -1;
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

// The variables the host sets for the interpreter's start, with the values
// the user gave them (nullopt: unset), to be given back afterwards.
using UserValues = std::vector<std::pair<const char*, std::optional<std::string>>>;

// Sets `name` in the interpreter's copy of the environment `environ` (a
// mapping of bytes when `bytes`, else of text) to `value`, or removes it.
int restore_item(const EntryPointTable& python, PyObject* environ, bool bytes, const char* name,
                 const std::optional<std::string>& value) {
  if (!value) {
    return python.PyObject_CallMethod(environ, "pop", bytes ? "yy" : "ss", name, "") ? 0 : -1;
  }
  if (bytes) {
    return python.PyObject_CallMethod(environ, "__setitem__", "yy", name, value->c_str()) ? 0 : -1;
  }
  // Decoded as the interpreter decodes the environment, so the bytes survive.
  PyObject* text = python.PyUnicode_DecodeFSDefault(value->c_str());
  if (text == nullptr) return -1;
  return python.PyObject_CallMethod(environ, "__setitem__", "sO", name, text) ? 0 : -1;
}

// The environment the interpreter copied at start is the launcher's; the
// program and the processes it starts get the user's: no _ZOKPASS2 (a packed
// program started from this one must extract its own files) and PYTHONPATH,
// PYTHONHOME and PYTHONDEVMODE as they were. The process environment is set
// here; the interpreter's copy is changed where it is, in os.environ when os
// is already imported, else in posix.environ (bytes to bytes, from which
// os.environ is made on first import): importing os only for this would cost
// a small program a tenth of its start.
int restore_environment(Platform& platform, const EntryPointTable& python,
                        const UserValues& user_values) {
  platform.unset_env("_ZOKPASS2");
  for (const auto& [name, value] : user_values) {
    if (value) {
      platform.set_env(name, *value);
    } else {
      platform.unset_env(name);
    }
  }
  PyObject* os = imported_module(python, "os");
  const bool bytes = os == nullptr;
  PyObject* module = bytes ? python.PyImport_ImportModule("posix") : os;
  PyObject* dict = module ? python.PyModule_GetDict(module) : nullptr;
  PyObject* environ = dict ? python.PyDict_GetItemString(dict, "environ") : nullptr;
  if (environ == nullptr) return -1;
  if (restore_item(python, environ, bytes, "_ZOKPASS2", std::nullopt) != 0) return -1;
  for (const auto& [name, value] : user_values) {
    if (restore_item(python, environ, bytes, name, value) != 0) return -1;
  }
  return 0;
}

// Sets the interpreter's flags from python3's command-line options; the
// warning and -X options follow the package's own.
void apply_command_options(const EntryPointTable& python, const PythonCommand& command) {
  *python.Py_BytesWarningFlag = command.bytes_warning;
  *python.Py_DebugFlag = command.debug;
  *python.Py_OptimizeFlag = command.optimize;
  *python.Py_QuietFlag = command.quiet;
  if (command.verbose > 0) *python.Py_VerboseFlag = command.verbose;
  if (command.unbuffered) *python.Py_UnbufferedStdioFlag = 1;
  *python.Py_DontWriteBytecodeFlag = command.dont_write_bytecode;
  *python.Py_IgnoreEnvironmentFlag = command.ignore_environment;
  *python.Py_IsolatedFlag = command.isolated;
  *python.Py_NoUserSiteDirectory = command.no_user_site;
  for (const std::string& option : command.warn_options) {
    if (const wchar_t* text = wide(python, option)) python.PySys_AddWarnOption(text);
  }
  for (const std::string& option : command.x_options) {
    // UTF-8 mode is chosen before start-up reads -X; set it directly.
    if (option == "utf8" || option == "utf8=1") *python.Py_UTF8Mode = 1;
    if (option == "utf8=0") *python.Py_UTF8Mode = 0;
    if (const wchar_t* text = wide(python, option)) python.PySys_AddXOption(text);
  }
}

bool has_x_option(const std::optional<PythonCommand>& command, const std::string& name) {
  if (!command) return false;
  for (const std::string& option : command->x_options) {
    if (option == name || option.compare(0, name.size() + 1, name + "=") == 0) return true;
  }
  return false;
}

// What python3 does under the C or POSIX locale, or one that is not installed:
// LC_CTYPE becomes a UTF-8 locale (for its children too), unless LC_ALL is
// set or PYTHONCOERCECLOCALE=0; failing that, UTF-8 mode, unless the user
// chose with PYTHONUTF8 or -X utf8.
void choose_text_encoding(Platform& platform, const EntryPointTable& python,
                          bool ignore_environment, bool utf8_chosen) {
  if (platform.text_locale_usable()) return;
  const std::optional<std::string> all = platform.get_env("LC_ALL");
  const std::optional<std::string> coerce =
      ignore_environment ? std::nullopt : platform.get_env("PYTHONCOERCECLOCALE");
  if ((!all || all->empty()) && coerce.value_or("") != "0") {
    const std::optional<std::string> ctype = platform.get_env("LC_CTYPE");
    for (const char* locale : {"C.UTF-8", "C.utf8", "UTF-8"}) {
      platform.set_env("LC_CTYPE", locale);
      if (platform.text_locale_usable()) return;
    }
    if (ctype) {
      platform.set_env("LC_CTYPE", *ctype);
    } else {
      platform.unset_env("LC_CTYPE");
    }
  }
  const bool user_chose = utf8_chosen || (!ignore_environment && platform.get_env("PYTHONUTF8"));
  if (!user_chose) *python.Py_UTF8Mode = 1;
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

std::string module_search_path(const SearchPath& search_path, const std::string& zip_name,
                               const std::string& first_zip) {
  std::string text = search_path.value;
  for (const std::string& zip : {first_zip, zip_name}) {
    if (zip.empty()) continue;
    for (const std::string& root : search_path.roots) {
      text += (text.empty() ? "" : ":") + root + zip;
    }
  }
  return text;
}

namespace {

// True for the names Python gives UTF-8 ("UTF-8", "utf8", "UTF_8").
bool names_utf8(std::string name) {
  std::string plain;
  for (char c : name) {
    if (c == '-' || c == '_') continue;
    plain.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  }
  return plain == "utf8";
}

// True when the package carries a file entry named `name`.
bool carries_file(const LauncherState& state, const std::string& name) {
  for (const TocEntry& entry : file_entries(state)) {
    if (entry.name == name) return true;
  }
  return false;
}

}  // namespace

bool starts_in_utf8(Platform& platform, bool utf8_mode, bool ignore_environment) {
  if (!ignore_environment) {
    // PYTHONIOENCODING=ENCODING:ERRORS names the standard streams' codec.
    const std::string io = platform.get_env("PYTHONIOENCODING").value_or("");
    const std::string codec = io.substr(0, io.find(':'));
    if (!codec.empty() && !names_utf8(codec)) return false;
  }
  return utf8_mode || names_utf8(platform.locale_codeset());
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
  if (state.as_interpreter) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    host.command = parse_python_command(args);
  }
  const bool dev_mode = has_x_option(host.command, "dev");
  const UserValues user_values = {{kPathVariable, platform.get_env(kPathVariable)},
                                  {"PYTHONHOME", platform.get_env("PYTHONHOME")},
                                  {"PYTHONDEVMODE", platform.get_env("PYTHONDEVMODE")}};
  platform.set_env(kPathVariable, given.value);
  platform.unset_env("PYTHONHOME");
  // Development mode is chosen before start-up reads -X; this is how it is told.
  if (dev_mode) platform.set_env("PYTHONDEVMODE", "1");
  *python.Py_NoSiteFlag = 1;
  apply_runtime_options(state, host);
  if (host.command) apply_command_options(python, *host.command);
  choose_text_encoding(platform, python, host.command && host.command->ignore_environment,
                       has_x_option(host.command, "utf8"));
  if (const wchar_t* name = wide(python, state.package_path)) python.Py_SetProgramName(name);
  // A bundled library comes with its own encodings zip; the system's own
  // library finds its standard library by itself.
  if (host.library_dir && !host.library_dir->empty()) {
    // A start in UTF-8 (nearly every one) imports its few modules of
    // encodings from a zip of their own, whose directory the interpreter
    // reads far sooner than the whole one's; a start in any other codec, or
    // one whose codec cannot be told here, takes the whole one.
    const std::string utf8_zip = python_utf8_zip_name(state.trailer.python_version);
    const bool utf8 = carries_file(state, utf8_zip) &&
                      starts_in_utf8(platform, *python.Py_UTF8Mode == 1,
                                     host.command && host.command->ignore_environment);
    const std::string modules = module_search_path(
        given, python_zip_name(state.trailer.python_version), utf8 ? utf8_zip : "");
    if (const wchar_t* text = wide(python, modules)) python.Py_SetPath(text);
  }
  python.Py_Initialize();
  const std::string cut = "import sys; del sys.path[" + std::to_string(search_path.entries) + ":]";
  // The statement prints and clears its own error, so its result tells.
  const bool started = python.PyRun_SimpleString(cut.c_str()) == 0 &&
                       set_search_dirs(python, search_path) == 0 &&
                       set_argv(state, host, argc, argv) == 0 &&
                       set_run_facts(state, python) == 0 &&
                       restore_environment(platform, python, user_values) == 0;
  if (!started || python.PyErr_Occurred() != nullptr) {
    show_fatal(platform, "Error detected starting Python VM.");
    return -1;
  }
  return 0;
}
