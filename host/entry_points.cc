#include "host/entry_points.h"

#include "host/host_state.h"
#include "launcher/launcher_state.h"
#include "launcher/package.h"
#include "launcher/paths.h"
#include "launcher/platform.h"

namespace {

template <typename Slot>
bool resolve(const LauncherState& state, void* library, const char* name, Slot* slot) {
  void* address = state.platform->find_symbol(library, name);
  *slot = reinterpret_cast<Slot>(address);
  if (address != nullptr) return true;
  show_fatal(*state.platform, std::string("Cannot GetProcAddress for ") + name);
  return false;
}

bool is_support_library(const std::string& name, const std::string& python_library) {
  return name != python_library && name.compare(0, 3, "lib") == 0 &&
         name.find(".so") != std::string::npos;
}

// The dynamic loader does not look in the interpreter library's own
// directory for what it needs, so the libraries shipped beside it are loaded
// first, globally, in TOC order (a library after those it needs); the loader
// then finds them by name.
void preload_support_libraries(const LauncherState& state, CodeDir& dir,
                               const std::string& python_library) {
  for (const TocEntry& entry : TocEntries(state.toc, {kBinaryEntry})) {
    if (!is_plain_file_name(entry.name)) continue;
    if (!is_support_library(entry.name, python_library)) continue;
    std::string ignored;
    dir.load_library(entry.name, &ignored);
  }
}

// Returns directory `dir` held open: the cache set the launcher checked, or
// one opened now and kept until the run ends; nullptr when it may not supply
// code, with the reason in `reason`.
CodeDir* code_dir(const LauncherState& state, HostState& host, const std::string& dir,
                  std::string* reason) {
  if (state.work_dir_files && state.work_dir && dir == *state.work_dir) {
    return state.work_dir_files.get();
  }
  std::unique_ptr<CodeDir> opened = state.platform->open_code_dir(dir);
  if (!opened) {
    *reason = state.platform->last_error();
    return nullptr;
  }
  host.code_dirs.push_back(std::move(opened));
  return host.code_dirs.back().get();
}

// Returns the library, or nullptr; `reason` gets why when the directory was
// refused or the file was there but could not be loaded. The files are
// opened through the directory and loaded through their descriptors, never
// by a path someone could change in between.
void* load_from_dir(const LauncherState& state, HostState& host, const std::string& dir,
                    const std::string& name, std::string* reason) {
  CodeDir* files = code_dir(state, host, dir, reason);
  if (files == nullptr || !files->has_file(name)) return nullptr;
  preload_support_libraries(state, *files, name);
  return files->load_library(name, reason);
}

}  // namespace

PythonVersion python_version(uint32_t trailer_version) {
  if (trailer_version >= 100) return {trailer_version / 100, trailer_version % 100};
  return {trailer_version / 10, trailer_version % 10};
}

std::string python_library_name(uint32_t trailer_version) {
  const PythonVersion v = python_version(trailer_version);
  return "libpython" + std::to_string(v.major) + "." + std::to_string(v.minor) + ".so.1.0";
}

std::string python_zip_name(uint32_t trailer_version) {
  const PythonVersion v = python_version(trailer_version);
  return "python" + std::to_string(v.major) + std::to_string(v.minor) + ".zip";
}

std::string python_utf8_zip_name(uint32_t trailer_version) {
  const PythonVersion v = python_version(trailer_version);
  return "python" + std::to_string(v.major) + std::to_string(v.minor) + "-utf8.zip";
}

uint32_t compiled_header_length(uint32_t trailer_version) {
  const PythonVersion v = python_version(trailer_version);
  if (v.major < 3 || (v.major == 3 && v.minor <= 2)) return 8;
  if (v.major == 3 && v.minor <= 6) return 12;
  return 16;
}

int load_python_library(const LauncherState& state, HostState& host) {
  const std::string name = python_library_name(state.trailer.python_version);
  // A home directory other users can write could hold a planted library.
  std::string dirs[2];
  size_t count = 0;
  if (!state.platform->writable_by_others(state.home_dir)) dirs[count++] = state.home_dir;
  if (state.work_dir && *state.work_dir != state.home_dir) dirs[count++] = *state.work_dir;

  std::string last_tried = state.home_dir + name;
  std::string reason;  // why a directory was refused, or the loader refused a file there
  for (size_t i = 0; i < count; ++i) {
    last_tried = dirs[i] + name;
    if (void* library = load_from_dir(state, host, dirs[i], name, &reason)) {
      host.library_dir = dirs[i];
      return resolve_entry_points(state, host, library);
    }
  }
  // Never the shared temporary directory: only a package without binaries
  // may use the interpreter installed on the system.
  if (!has_entries_of(state, kBinaryEntry)) {
    last_tried = name;
    if (void* library = state.platform->load_library(name)) {
      host.library_dir = "";
      return resolve_entry_points(state, host, library);
    }
    reason = state.platform->last_error();
  }
  show_fatal(*state.platform, "Error loading Python DLL." + (reason.empty() ? "" : " " + reason));
  show_fatal(*state.platform, last_tried);
  return -1;
}

#define ZOK_RESOLVE(name) \
  if (!resolve(state, library, #name, &table.name)) return -1

int resolve_entry_points(const LauncherState& state, HostState& host, void* library) {
  EntryPointTable& table = host.python;
  ZOK_RESOLVE(Py_NoSiteFlag);
  ZOK_RESOLVE(Py_VerboseFlag);
  ZOK_RESOLVE(Py_Initialize);
  ZOK_RESOLVE(Py_Finalize);
  ZOK_RESOLVE(Py_CompileString);
  ZOK_RESOLVE(PyImport_ExecCodeModule);
  ZOK_RESOLVE(PyRun_SimpleString);
  ZOK_RESOLVE(PySys_SetArgv);
  ZOK_RESOLVE(Py_SetProgramName);
  ZOK_RESOLVE(PyImport_ImportModule);
  ZOK_RESOLVE(PyObject_SetAttrString);
  ZOK_RESOLVE(PyList_New);
  ZOK_RESOLVE(PyList_Append);
  ZOK_RESOLVE(Py_BuildValue);
  ZOK_RESOLVE(PyMarshal_ReadObjectFromString);
  ZOK_RESOLVE(PyObject_CallFunction);
  ZOK_RESOLVE(PyModule_GetDict);
  ZOK_RESOLVE(PyDict_GetItemString);
  ZOK_RESOLVE(PyErr_Clear);
  ZOK_RESOLVE(PyErr_Occurred);
  ZOK_RESOLVE(PyErr_Print);
  ZOK_RESOLVE(PyObject_CallObject);
  ZOK_RESOLVE(PyObject_CallMethod);
  // Warning options exist only from 2.1 on.
  if (state.trailer.python_version > 20) ZOK_RESOLVE(PySys_AddWarnOption);
  ZOK_RESOLVE(PyEval_InitThreads);
  ZOK_RESOLVE(PyEval_AcquireThread);
  ZOK_RESOLVE(PyEval_ReleaseThread);
  ZOK_RESOLVE(PyThreadState_Swap);
  ZOK_RESOLVE(PyThreadState_New);
  ZOK_RESOLVE(PyThreadState_Clear);
  ZOK_RESOLVE(PyThreadState_Delete);
  ZOK_RESOLVE(PyInterpreterState_New);
  ZOK_RESOLVE(Py_NewInterpreter);
  ZOK_RESOLVE(Py_SetPath);
  ZOK_RESOLVE(Py_DecodeLocale);
  ZOK_RESOLVE(PyUnicode_DecodeFSDefault);
  ZOK_RESOLVE(Py_UnbufferedStdioFlag);
  ZOK_RESOLVE(Py_UTF8Mode);
  ZOK_RESOLVE(PyImport_AddModule);
  ZOK_RESOLVE(PyEval_EvalCode);
  ZOK_RESOLVE(PyDict_New);
  ZOK_RESOLVE(PyDict_SetItemString);
  ZOK_RESOLVE(PyModule_New);
  ZOK_RESOLVE(PyObject_GetAttrString);
  ZOK_RESOLVE(PyMarshal_WriteObjectToString);
  ZOK_RESOLVE(PyBytes_AsStringAndSize);
  ZOK_RESOLVE(PyCode_Type);
  ZOK_RESOLVE(Py_IgnoreEnvironmentFlag);
  ZOK_RESOLVE(Py_IsolatedFlag);
  ZOK_RESOLVE(Py_NoUserSiteDirectory);
  ZOK_RESOLVE(Py_DontWriteBytecodeFlag);
  ZOK_RESOLVE(Py_OptimizeFlag);
  ZOK_RESOLVE(Py_QuietFlag);
  ZOK_RESOLVE(Py_BytesWarningFlag);
  ZOK_RESOLVE(Py_DebugFlag);
  ZOK_RESOLVE(PySys_AddXOption);
  ZOK_RESOLVE(PyLong_AsLong);
  return 0;
}

#undef ZOK_RESOLVE
