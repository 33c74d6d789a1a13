#ifndef ZOK_HOST_FAKE_PYTHON_H_
#define ZOK_HOST_FAKE_PYTHON_H_

// A recording stand-in for the interpreter library, for the host's unit
// tests: an entry-point table whose functions write down what they were asked
// and keep just enough state (sys.path, sys.argv, a pending error) to answer.
// One FakePython is active at a time; its table is valid while it lives.

#include <cstdarg>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "host/entry_points.h"

/// The objects the fake hands out: each begins with the interpreter's object
/// head (reference count, type), which the host reads to tell code objects.
struct FakeObject {
  Py_ssize_t refcount = 1;
  const void* type = nullptr;
  std::string text;                ///< a string's value, a code object's source
  std::vector<std::string> items;  ///< a list's strings
};

class FakePython {
 public:
  // --- what the fake answers ---
  /// Calls that fail: "PyRun_SimpleString", "PyList_Append", "PyImport_ImportModule",
  /// "PyObject_SetAttrString", "PyUnicode_DecodeFSDefault".
  std::set<std::string> failing;
  /// Modules in sys.modules before the host asks (the interpreter imports
  /// some while it starts).
  std::set<std::string> imported;
  /// What the runner's main() returns (its text is the status).
  std::string runner_result = "0";
  /// Called by Py_Initialize, to look at what the interpreter would see.
  void (*on_initialize)(void* context) = nullptr;
  void* initialize_context = nullptr;

  // --- what it was asked, and the state it keeps ---
  std::vector<std::string> calls;  ///< one line per call, in order
  std::vector<std::string> sys_path, sys_argv;
  int no_site = -1, verbose = -1, unbuffered = -1, utf8_mode = -1;

  FakePython() { active() = this; }
  ~FakePython() { active() = nullptr; }
  FakePython(const FakePython&) = delete;
  FakePython& operator=(const FakePython&) = delete;

  /// Returns a table with every slot filled by the recording functions.
  EntryPointTable table() {
    EntryPointTable t;
    t.Py_NoSiteFlag = &no_site;
    t.Py_VerboseFlag = &verbose;
    t.Py_UnbufferedStdioFlag = &unbuffered;
    t.Py_UTF8Mode = &utf8_mode;
    t.PyObject_CallMethod = &call_method;
    t.Py_BuildValue = &build_value;
    t.PyImport_AddModule = [](const char* name) { return active()->make(nullptr, name); };
    t.PyDict_New = [] { return active()->make(nullptr, "{}"); };
    t.PyModule_New = [](const char* name) { return active()->make(nullptr, name); };
    t.PyObject_GetAttrString = [](PyObject* target, const char* name) {
      return active()->make(nullptr, object(target)->text + "." + name);
    };
    t.PyDict_SetItemString = [](PyObject* dict, const char* key, PyObject* value) {
      if (object(dict)->text == "__main__") {
        record(std::string("__main__.") + key + " = " + object(value)->text);
      }
      object(dict)->items.push_back(std::string(key) + ": " + object(value)->text);
      return 0;
    };
    t.Py_CompileString = [](const char* source, const char* file, int start) -> PyObject* {
      if (start != 257 || std::string(source).find("syntax error") != std::string::npos) {
        active()->error_ = true;
        return nullptr;
      }
      return active()->make(&active()->code_type_, std::string(file) + ": " + source);
    };
    t.PyEval_EvalCode = [](PyObject* code, PyObject*, PyObject*) -> PyObject* {
      record("PyEval_EvalCode " + object(code)->text);
      if (object(code)->text.find("raise") == std::string::npos) return active()->make(nullptr, "None");
      active()->error_ = true;
      return nullptr;
    };
    t.PyCode_Type = &code_type_;
    t.PyLong_AsLong = [](PyObject* number) { return std::stol(object(number)->text); };
    t.Py_Initialize = [] {
      record("Py_Initialize");
      if (active()->on_initialize) active()->on_initialize(active()->initialize_context);
    };
    t.Py_Finalize = [] { record("Py_Finalize"); };
    t.Py_SetProgramName = [](const wchar_t* name) { record("Py_SetProgramName " + narrow(name)); };
    t.Py_SetPath = [](const wchar_t* path) { record("Py_SetPath " + narrow(path)); };
    t.PySys_AddWarnOption = [](const wchar_t* text) { record("PySys_AddWarnOption " + narrow(text)); };
    t.Py_DecodeLocale = [](const char* text, size_t*) { return active()->wide(text); };
    t.PyRun_SimpleString = [](const char* text) {
      record(std::string("PyRun_SimpleString ") + text);
      // The interpreter prints and clears a script's error itself.
      const bool fails = active()->fails("PyRun_SimpleString") ||
                         std::string(text).find("raise") != std::string::npos;
      return fails ? -1 : 0;
    };
    t.PyMarshal_ReadObjectFromString = [](const char* data, Py_ssize_t size) -> PyObject* {
      const std::string text(data, static_cast<size_t>(size));
      if (text.rfind("code:", 0) == 0) return active()->make(&active()->code_type_, text.substr(5));
      if (text.rfind("other:", 0) == 0) return active()->make(nullptr, text);
      active()->error_ = true;
      return nullptr;
    };
    t.PyImport_ExecCodeModule = [](const char* name, PyObject* code) -> PyObject* {
      record(std::string("PyImport_ExecCodeModule ") + name);
      if (object(code)->text.find("raise") == std::string::npos) return active()->make(nullptr, name);
      active()->error_ = true;
      return nullptr;
    };
    t.PyErr_Occurred = []() -> PyObject* {
      return active()->error_ ? active()->make(nullptr, "error") : nullptr;
    };
    t.PyErr_Print = [] {
      record("PyErr_Print");
      active()->error_ = false;
    };
    t.PyErr_Clear = [] {
      record("PyErr_Clear");
      active()->error_ = false;
    };
    t.PyImport_ImportModule = [](const char* name) -> PyObject* {
      if (active()->fails("PyImport_ImportModule")) return active()->fail();
      return active()->make(nullptr, name);
    };
    t.PyModule_GetDict = [](PyObject* module) { return module; };
    t.PyDict_GetItemString = [](PyObject* dict, const char* key) -> PyObject* {
      if (object(dict)->text == "sys" && std::string(key) == "path") return object(&active()->path_list_);
      if (object(dict)->text == "os" && std::string(key) == "environ") {
        return active()->make(nullptr, "os.environ");
      }
      if (object(dict)->text == "posix" && std::string(key) == "environ") {
        return active()->make(nullptr, "posix.environ");
      }
      if (object(dict)->text == "sys" && std::string(key) == "modules") {
        return active()->make(nullptr, "sys.modules");
      }
      if (object(dict)->text == "sys.modules" && active()->imported.count(key) != 0) {
        return active()->make(nullptr, key);
      }
      return nullptr;
    };
    t.PyUnicode_DecodeFSDefault = [](const char* text) -> PyObject* {
      if (active()->fails("PyUnicode_DecodeFSDefault")) return active()->fail();
      return active()->make(nullptr, text);
    };
    t.PyList_New = [](Py_ssize_t) { return active()->make(nullptr, ""); };
    t.PyList_Append = [](PyObject* list, PyObject* item) {
      if (active()->fails("PyList_Append")) return active()->fail(), -1;
      FakeObject* target = object(list);
      if (target == &active()->path_list_) {
        record("sys.path.append " + object(item)->text);
        active()->sys_path.push_back(object(item)->text);
      }
      target->items.push_back(object(item)->text);
      return 0;
    };
    t.PyObject_SetAttrString = [](PyObject* target, const char* name, PyObject* value) {
      if (active()->fails("PyObject_SetAttrString")) return active()->fail(), -1;
      const std::string attr = object(target)->text + "." + name;
      const FakeObject* given = object(value);
      record(attr + " = " + (given->items.empty() && !given->text.empty() ? given->text
                                                                           : join(given->items)));
      if (attr == "sys.path") {
        active()->sys_path = object(value)->items;
        active()->path_list_.items = object(value)->items;
      }
      if (attr == "sys.argv") active()->sys_argv = object(value)->items;
      return 0;
    };
    return t;
  }

  /// Returns a module entry's data as the fake's unmarshaller reads it: a code
  /// object with `source` as its text (a source holding "raise" fails to run).
  static std::string code(const std::string& source) { return "code:" + source; }

 private:
  // Knows the calls the host makes: "s", "ss", "yy", "sO" and "OOOO" argument lists.
  static PyObject* call_method(PyObject* target, const char* name, const char* format, ...) {
    if (active()->fails("PyObject_CallMethod")) return active()->fail();
    va_list args;
    va_start(args, format);
    std::string line = object(target)->text + "." + name;
    for (const char* f = format; *f; ++f) {
      line += " ";
      line += *f == 's' || *f == 'y' ? std::string(va_arg(args, const char*)) : object(va_arg(args, PyObject*))->text;
    }
    va_end(args);
    record(line);
    return active()->make(nullptr, std::string(name) == "main" ? active()->runner_result : "");
  }

  // Knows the calls the host makes: Py_BuildValue of "s" or "y" with a text,
  // "" (None) and the runner's command tuple.
  static PyObject* build_value(const char* format, ...) {
    const std::string f = format;
    if (f.empty()) return active()->make(nullptr, "None");
    va_list args;
    va_start(args, format);
    const std::string text = va_arg(args, const char*);
    std::string made = "'" + text + "'";
    if (f[0] == '(') made = "(" + text + ", " + object(va_arg(args, PyObject*))->text + ", {...})";
    va_end(args);
    return f == "s" || f == "y" || f[0] == '(' ? active()->make(nullptr, made) : nullptr;
  }

  static FakePython*& active() {
    static FakePython* current = nullptr;
    return current;
  }
  static void record(const std::string& line) { active()->calls.push_back(line); }
  static FakeObject* object(PyObject* p) { return reinterpret_cast<FakeObject*>(p); }
  static PyObject* object(FakeObject* p) { return reinterpret_cast<PyObject*>(p); }
  static std::string narrow(const wchar_t* text) {
    std::string out;
    for (; *text; ++text) out += static_cast<char>(*text);
    return out;
  }
  static std::string join(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
    return out + "]";
  }

  bool fails(const char* name) const { return failing.count(name) != 0; }
  PyObject* fail() {
    error_ = true;
    return nullptr;
  }
  PyObject* make(const void* type, const std::string& text) {
    objects_.emplace_back();
    objects_.back().type = type;
    objects_.back().text = text;
    return object(&objects_.back());
  }
  wchar_t* wide(const char* text) {
    wide_texts_.emplace_back(text, text + std::char_traits<char>::length(text));
    return wide_texts_.back().data();
  }

  int code_type_ = 0;  ///< its address stands for the code type
  bool error_ = false;
  std::deque<FakeObject> objects_;
  std::deque<std::wstring> wide_texts_;
  FakeObject path_list_{1, nullptr, "sys.path", {}};
};

#endif  // ZOK_HOST_FAKE_PYTHON_H_
