#include "host/run.h"

#include <string>

#include "host/code_cache.h"
#include "host/entry_points.h"
#include "host/host_state.h"
#include "host/startup.h"
#include "launcher/entry_reader.h"
#include "launcher/file_tree.h"
#include "launcher/launcher_state.h"
#include "launcher/platform.h"

namespace {

// Every object starts with its reference count and its type (the layout of
// the interpreter's stable ABI).
struct ObjectHead {
  Py_ssize_t refcount;
  const void* type;
};

// Returns the entry's code object, or nullptr (with or without a pending
// error) when its data cannot be read or unmarshalled, or hold another kind
// of object: the interpreter would crash executing that as a module.
PyObject* read_code_object(const LauncherState& state, const EntryPointTable& python,
                           const TocEntry& entry) {
  Bytes data;
  if (read_stored_data(state, entry, &data) != 0) return nullptr;
  const uint32_t header = compiled_header_length(state.trailer.python_version);
  if (data.size() < header) return nullptr;
  PyObject* object = python.PyMarshal_ReadObjectFromString(
      reinterpret_cast<const char*>(data.data()) + header,
      static_cast<Py_ssize_t>(data.size() - header));
  if (object == nullptr) return nullptr;
  const auto* head = reinterpret_cast<const ObjectHead*>(object);
  return head->type == python.PyCode_Type ? object : nullptr;
}

void install_module(const LauncherState& state, const EntryPointTable& python,
                    const TocEntry& entry) {
  PyObject* module = nullptr;
  if (PyObject* code = read_code_object(state, python, entry)) {
    module = python.PyImport_ExecCodeModule(entry.name.c_str(), code);
  }
  if (module == nullptr) {
    show_fatal(*state.platform, "mod is NULL - ");
    show_fatal(*state.platform, entry.name);
  }
  if (python.PyErr_Occurred() != nullptr) {
    python.PyErr_Print();
    python.PyErr_Clear();
  }
}

// Returns the module `name` and takes it out of sys.modules, where the
// program would see it; nullptr when it is not there.
PyObject* take_module(const EntryPointTable& python, const char* name) {
  PyObject* sys = python.PyImport_ImportModule("sys");
  PyObject* dict = sys ? python.PyModule_GetDict(sys) : nullptr;
  PyObject* modules = dict ? python.PyDict_GetItemString(dict, "modules") : nullptr;
  PyObject* module = modules ? python.PyDict_GetItemString(modules, name) : nullptr;
  if (module == nullptr) return nullptr;
  if (python.PyObject_CallMethod(modules, "pop", "s", name) == nullptr) {
    python.PyErr_Clear();
    return nullptr;
  }
  return module;
}

int append_to_sys_path(const EntryPointTable& python, const std::string& text) {
  PyObject* sys = python.PyImport_ImportModule("sys");
  PyObject* dict = sys ? python.PyModule_GetDict(sys) : nullptr;
  PyObject* path = dict ? python.PyDict_GetItemString(dict, "path") : nullptr;
  // Made as a str from the file-system bytes, never spliced into source text.
  PyObject* item = path ? python.PyUnicode_DecodeFSDefault(text.c_str()) : nullptr;
  if (item == nullptr) return -1;
  return python.PyList_Append(path, item) == 0 ? 0 : -1;
}

// The work directory held open to read files from: the cache set the
// launcher checked, or the directory opened now and kept until the run ends.
CodeDir* work_code_dir(const LauncherState& state, HostState& host) {
  if (state.work_dir_files) return state.work_dir_files.get();
  if (!state.work_dir) return nullptr;
  std::unique_ptr<CodeDir> opened = state.platform->open_code_dir(*state.work_dir);
  if (!opened) return nullptr;
  host.code_dirs.push_back(std::move(opened));
  return host.code_dirs.back().get();
}

// Tells the import runtime something of the archive known by path entry
// `text`: sys._zok[fact][text] = file.
int record_archive_fact(const EntryPointTable& python, const char* fact, const std::string& text,
                        const std::string& file) {
  PyObject* sys = python.PyImport_ImportModule("sys");
  PyObject* facts = sys ? python.PyObject_GetAttrString(sys, "_zok") : nullptr;
  PyObject* fresh = facts ? python.PyDict_New() : nullptr;
  PyObject* copies =
      fresh ? python.PyObject_CallMethod(facts, "setdefault", "sO", fact, fresh) : nullptr;
  PyObject* key = copies ? python.PyUnicode_DecodeFSDefault(text.c_str()) : nullptr;
  PyObject* value = key ? python.PyUnicode_DecodeFSDefault(file.c_str()) : nullptr;
  if (value == nullptr) return -1;
  return python.PyObject_CallMethod(copies, "__setitem__", "OO", key, value) ? 0 : -1;
}

// An archive stored compressed is read from the copy the launcher unpacked
// into the work directory, through the descriptor that was checked; its
// path entry names the package as for any other. Returns 0 or -1.
int serve_from_copy(const LauncherState& state, HostState& host, const TocEntry& entry,
                    const std::string& text) {
  CodeDir* dir = work_code_dir(state, host);
  const std::string file = dir ? dir->file_alias(entry.name) : "";
  if (file.empty()) return -1;
  return record_archive_fact(host.python, "archives", text, file);
}

// The archive's modules lie in the package's file tree when it has one
// (written out beside the binaries): sys._zok["files"][text] = its directory.
int record_file_tree(const LauncherState& state, HostState& host, const std::string& text) {
  const std::optional<TocEntry> tree = file_tree_entry(state);
  if (!tree || !state.work_dir) return 0;
  return record_archive_fact(host.python, "files", text, *state.work_dir + tree->name);
}

// Gives __main__ a loader whose get_source("__main__") is `source`, so that
// tracebacks formatted by the traceback module show the program's lines
// (linecache asks the module's loader when there is no file to read).
// Nothing is lost without it: failures are cleared.
void give_main_its_source(const EntryPointTable& python, PyObject* globals, const char* source) {
  PyObject* sources = python.PyDict_New();
  PyObject* text = sources ? python.Py_BuildValue("s", source) : nullptr;
  PyObject* get = text && python.PyDict_SetItemString(sources, "__main__", text) == 0
                      ? python.PyObject_GetAttrString(sources, "get")
                      : nullptr;
  PyObject* loader = get ? python.PyModule_New("__main__ source") : nullptr;
  if (loader == nullptr || python.PyObject_SetAttrString(loader, "get_source", get) != 0 ||
      python.PyDict_SetItemString(globals, "__loader__", loader) != 0) {
    python.PyErr_Clear();
  }
}

// The module the packer adds to run the program as python3 would.
const char kRunnerModule[] = "_pymain";

// Returns the python3 command line as the runner takes it, (kind, target,
// {what only the launcher read}), or None when the program runs.
PyObject* command_value(const HostState& host) {
  const EntryPointTable& python = host.python;
  if (!host.command) return python.Py_BuildValue("");  // None
  static const char* const kKinds[] = {"interactive", "command", "module",  "script", "stdin",
                                       "version",     "help",    "fork",    "error"};
  const char* kind = kKinds[static_cast<int>(host.command->kind)];
  PyObject* target = python.PyUnicode_DecodeFSDefault(host.command->target.c_str());
  const PythonCommand& command = *host.command;
  return target ? python.Py_BuildValue("(sO{s:i,s:i,s:i})", kind, target, "safe_path",
                                       static_cast<int>(command.safe_path), "skip_first_line",
                                       static_cast<int>(command.skip_first_line), "version",
                                       command.version_level)
                : nullptr;
}

// Hands the program to the runner: runner.main(code, source, file name,
// command) runs it, or the python3 command line, as python3 would, and
// returns the exit status (-N: end by signal N once finalized). SystemExit
// is left to the interpreter, which exits as python3 does.
int run_with_runner(HostState& host, PyObject* code, const char* source,
                    const std::string& file_name) {
  const EntryPointTable& python = host.python;
  PyObject* text = python.Py_BuildValue("y", source);
  PyObject* file = python.PyUnicode_DecodeFSDefault(file_name.c_str());
  PyObject* command = command_value(host);
  PyObject* result = text && file && command
                         ? python.PyObject_CallMethod(host.runner, "main", "OOOO", code, text,
                                                      file, command)
                         : nullptr;
  if (result == nullptr) {
    python.PyErr_Print();
    return 1;
  }
  const long status = python.PyLong_AsLong(result);
  if (status == -1 && python.PyErr_Occurred() != nullptr) {
    python.PyErr_Print();
    return 1;
  }
  if (status >= 0) return static_cast<int>(status);
  host.end_signal = static_cast<int>(-status);
  return 128 + host.end_signal;
}

// Runs the program script as python3 runs a script file: compiled under its
// name beside the executable, which is also its __file__, and evaluated in
// __main__, by the runner when the package has one. Returns the runner's
// status, or without one 0 when it ran to its end and -1 after the traceback.
int run_program_script(const LauncherState& state, HostState& host, const TocEntry& entry,
                       const char* source) {
  const EntryPointTable& python = host.python;
  // The packer names the entry after the script without its ".py", which
  // beside the executable may well be the executable itself.
  const bool has_suffix = entry.name.size() > 3 && entry.name.compare(entry.name.size() - 3, 3, ".py") == 0;
  const std::string file_name = state.home_dir + entry.name + (has_suffix ? "" : ".py");
  if (host.runner != nullptr) {
    PyObject* code = compile_script(state, python, source, file_name);
    if (code == nullptr) {
      python.PyErr_Print();
      return 1;
    }
    return run_with_runner(host, code, source, file_name);
  }
  PyObject* main = python.PyImport_AddModule("__main__");
  PyObject* globals = main ? python.PyModule_GetDict(main) : nullptr;
  PyObject* file = globals ? python.PyUnicode_DecodeFSDefault(file_name.c_str()) : nullptr;
  PyObject* result = nullptr;
  if (file != nullptr && python.PyDict_SetItemString(globals, "__file__", file) == 0) {
    give_main_its_source(python, globals, source);
    if (PyObject* code = compile_script(state, python, source, file_name)) {
      result = python.PyEval_EvalCode(code, globals, globals);
    }
  }
  if (result != nullptr) return 0;
  // As for any script: the traceback, or the exit that SystemExit asks for.
  python.PyErr_Print();
  return -1;
}

// Returns the script's result: 0 ran to its end, -1 failed or not runnable;
// the program's as run_program_script gives it.
int run_script(const LauncherState& state, HostState& host, const TocEntry& entry,
               bool is_program) {
  const EntryPointTable& python = host.python;
  Bytes data;
  if (read_entry_data(state, entry, &data) != 0) return -1;
  // The interpreter reads up to the NUL; without one it would read past the buffer.
  if (data.empty() || data.back() != 0) {
    show_error(*state.platform, "Script " + entry.name + " does not end with a NUL byte");
    return -1;
  }
  const char* source = reinterpret_cast<const char*>(data.data());
  if (is_program) return run_program_script(state, host, entry, source);
  if (!state.work_dir_is_cache) return python.PyRun_SimpleString(source);
  // As PyRun_SimpleString runs it, from a compiled copy when one is kept.
  PyObject* main = python.PyImport_AddModule("__main__");
  PyObject* globals = main ? python.PyModule_GetDict(main) : nullptr;
  PyObject* code = globals ? compile_script(state, python, source, "<string>") : nullptr;
  if (code != nullptr && python.PyEval_EvalCode(code, globals, globals) != nullptr) return 0;
  python.PyErr_Print();
  return -1;
}

}  // namespace

int run_package(const LauncherState& state, HostState& host, int argc, char* argv[]) {
  if (load_python_library(state, host) != 0) return -1;
  if (start_interpreter(state, host, argc, argv) != 0) return -1;
  if (install_modules(state, host) != 0) return -1;
  if (install_zlib_archives(state, host) != 0) return -1;
  return run_scripts(state, host);
}

int install_modules(const LauncherState& state, HostState& host) {
  for (const TocEntry& entry : TocEntries(state.toc, {kModuleEntry, kModuleEntryAlt})) {
    install_module(state, host.python, entry);
  }
  host.runner = take_module(host.python, kRunnerModule);
  return 0;
}

int install_zlib_archives(const LauncherState& state, HostState& host) {
  for (const TocEntry& entry : TocEntries(state.toc, {kArchiveEntry})) {
    // A failed entry has been reported; the scripts run all the same, and
    // only the imports that needed that archive fail.
    static_cast<void>(add_zlib_archive(state, host, entry));
  }
  return 0;
}

int add_zlib_archive(const LauncherState& state, HostState& host, const TocEntry& entry) {
  const EntryPointTable& python = host.python;
  const uint64_t offset = state.package_start + entry.data_position;
  const std::string text = state.package_path + "?" + std::to_string(offset);
  const bool copied = is_file_entry(state, entry);
  if ((!copied || serve_from_copy(state, host, entry, text) == 0) &&
      record_file_tree(state, host, text) == 0 && append_to_sys_path(python, text) == 0) {
    return 0;
  }
  if (python.PyErr_Occurred() != nullptr) python.PyErr_Print();
  show_fatal(*state.platform, "Error in command.");
  show_fatal(*state.platform, text);
  return -1;
}

int run_scripts(const LauncherState& state, HostState& host) {
  // The last script is the program; those before it set up its imports.
  uint32_t program = 0;
  for (const TocEntry& entry : TocEntries(state.toc, {kScriptEntry})) program = entry.position;
  int status = 0;
  for (const TocEntry& entry : TocEntries(state.toc, {kScriptEntry})) {
    status = run_script(state, host, entry, entry.position == program);
  }
  return status;
}

void finalize_interpreter(HostState& host) {
  if (host.python.Py_Finalize != nullptr) host.python.Py_Finalize();
}
