#ifndef ZOK_HOST_ENTRY_POINTS_H_
#define ZOK_HOST_ENTRY_POINTS_H_

#include <cstddef>
#include <cstdint>
#include <string>

struct HostState;
struct LauncherState;

// The interpreter's types stay opaque: the launcher never looks inside them
// and is built without the interpreter's headers.
struct PyObject;
using PyObjectPtr = PyObject*;
using Py_ssize_t = std::ptrdiff_t;

/// The interpreter library's functions and variables, looked up by name once
/// per running stage; every interpreter call of the host goes through it.
/// Slots stay null until resolve_entry_points fills them, in this order.
struct EntryPointTable {
  int* Py_NoSiteFlag = nullptr;
  int* Py_VerboseFlag = nullptr;
  void (*Py_Initialize)() = nullptr;
  void (*Py_Finalize)() = nullptr;
  PyObject* (*Py_CompileString)(const char*, const char*, int) = nullptr;
  PyObject* (*PyImport_ExecCodeModule)(const char*, PyObject*) = nullptr;
  int (*PyRun_SimpleString)(const char*) = nullptr;
  void (*PySys_SetArgv)(int, wchar_t**) = nullptr;
  void (*Py_SetProgramName)(const wchar_t*) = nullptr;
  PyObject* (*PyImport_ImportModule)(const char*) = nullptr;
  int (*PyObject_SetAttrString)(PyObject*, const char*, PyObject*) = nullptr;
  PyObject* (*PyList_New)(Py_ssize_t) = nullptr;
  int (*PyList_Append)(PyObject*, PyObject*) = nullptr;
  PyObject* (*Py_BuildValue)(const char*, ...) = nullptr;
  PyObject* (*PyMarshal_ReadObjectFromString)(const char*, Py_ssize_t) = nullptr;
  PyObject* (*PyObject_CallFunction)(PyObject*, const char*, ...) = nullptr;
  PyObject* (*PyModule_GetDict)(PyObject*) = nullptr;
  PyObject* (*PyDict_GetItemString)(PyObject*, const char*) = nullptr;
  void (*PyErr_Clear)() = nullptr;
  PyObject* (*PyErr_Occurred)() = nullptr;
  void (*PyErr_Print)() = nullptr;
  PyObject* (*PyObject_CallObject)(PyObject*, PyObject*) = nullptr;
  PyObject* (*PyObject_CallMethod)(PyObject*, const char*, const char*, ...) = nullptr;
  void (*PySys_AddWarnOption)(const wchar_t*) = nullptr;
  void (*PyEval_InitThreads)() = nullptr;
  void (*PyEval_AcquireThread)(void*) = nullptr;
  void (*PyEval_ReleaseThread)(void*) = nullptr;
  void* (*PyThreadState_Swap)(void*) = nullptr;
  void* (*PyThreadState_New)(void*) = nullptr;
  void (*PyThreadState_Clear)(void*) = nullptr;
  void (*PyThreadState_Delete)(void*) = nullptr;
  void* (*PyInterpreterState_New)() = nullptr;
  void* (*Py_NewInterpreter)() = nullptr;
  void (*Py_SetPath)(const wchar_t*) = nullptr;
  wchar_t* (*Py_DecodeLocale)(const char*, size_t*) = nullptr;
  PyObject* (*PyUnicode_DecodeFSDefault)(const char*) = nullptr;
  int* Py_UnbufferedStdioFlag = nullptr;
  int* Py_UTF8Mode = nullptr;
  PyObject* (*PyImport_AddModule)(const char*) = nullptr;
  PyObject* (*PyEval_EvalCode)(PyObject*, PyObject*, PyObject*) = nullptr;
  PyObject* (*PyDict_New)() = nullptr;
  int (*PyDict_SetItemString)(PyObject*, const char*, PyObject*) = nullptr;
  PyObject* (*PyModule_New)(const char*) = nullptr;
  PyObject* (*PyObject_GetAttrString)(PyObject*, const char*) = nullptr;
  PyObject* (*PyMarshal_WriteObjectToString)(PyObject*, int) = nullptr;
  int (*PyBytes_AsStringAndSize)(PyObject*, char**, Py_ssize_t*) = nullptr;
  const void* PyCode_Type = nullptr;  ///< the type object of code objects
  // The rest of python3's command-line options, set before start-up.
  int* Py_IgnoreEnvironmentFlag = nullptr;
  int* Py_IsolatedFlag = nullptr;
  int* Py_NoUserSiteDirectory = nullptr;
  int* Py_DontWriteBytecodeFlag = nullptr;
  int* Py_OptimizeFlag = nullptr;
  int* Py_QuietFlag = nullptr;
  int* Py_BytesWarningFlag = nullptr;
  int* Py_DebugFlag = nullptr;
  void (*PySys_AddXOption)(const wchar_t*) = nullptr;
  long (*PyLong_AsLong)(PyObject*) = nullptr;
};

/// Interpreter version named by a trailer number: 311 is 3.11, 21 is 2.1.
struct PythonVersion {
  uint32_t major = 0;
  uint32_t minor = 0;
};

/// Decodes the trailer's version: major*100+minor from 100 on, else major*10+minor.
PythonVersion python_version(uint32_t trailer_version);

/// Returns the library file name for a trailer version ("libpython3.11.so.1.0").
std::string python_library_name(uint32_t trailer_version);

/// Returns the name of the bundled standard-library zip ("python311.zip").
std::string python_zip_name(uint32_t trailer_version);
/// The file name of the zip of what a start in UTF-8 imports ("python311-utf8.zip").
std::string python_utf8_zip_name(uint32_t trailer_version);

/// Returns the length of a compiled module's header for that version: 8 up to
/// 3.2, 12 for 3.3 to 3.6, 16 from 3.7 on.
uint32_t compiled_header_length(uint32_t trailer_version);

/// Loads the interpreter library (home directory, then the work directory;
/// the system's own when the package carries no binaries) and fills the
/// entry-point table, recording the library's directory. Returns 0, or -1
/// after its messages.
int load_python_library(const LauncherState& state, HostState& host);

/// Looks up every name of the table in `library`. Returns 0, or -1 after
/// "Cannot GetProcAddress for NAME" at the first missing one.
int resolve_entry_points(const LauncherState& state, HostState& host, void* library);

#endif  // ZOK_HOST_ENTRY_POINTS_H_
