// Times the phases of a packed program's start from inside it. Preloaded by
// bench/phases (LD_PRELOAD), it wraps the interpreter's entry points that the
// launcher looks up with dlsym, and dlopen, and when the process ends writes
// one line per event to $ZOK_PHASES_OUT: a name and microseconds since
// $ZOK_PHASES_T0 (CLOCK_MONOTONIC nanoseconds taken by the runner just
// before it started the program). Nothing of this is part of the launcher.

#include <dlfcn.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct Event {
  const char* name;
  long long ns;
};

Event events[256];
int count = 0;

long long now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000000000LL + t.tv_nsec;
}

void note(const char* name) {
  if (count < 256) events[count++] = {name, now()};
}

using DlsymFunction = void* (*)(void*, const char*);
using DlopenFunction = void* (*)(const char*, int);

DlsymFunction real_dlsym() {
  static DlsymFunction real = [] {
    void* found = dlvsym(RTLD_NEXT, "dlsym", "GLIBC_2.34");
    if (found == nullptr) found = dlvsym(RTLD_NEXT, "dlsym", "GLIBC_2.2.5");
    return reinterpret_cast<DlsymFunction>(found);
  }();
  return real;
}

void (*real_initialize)() = nullptr;
void (*real_finalize)() = nullptr;
void* (*real_exec_module)(const char*, void*) = nullptr;
int (*real_run_string)(const char*) = nullptr;
void* (*real_eval_code)(void*, void*, void*) = nullptr;

void initialize() {
  note("initialize");
  real_initialize();
  note("initialized");
}
void finalize() {
  note("finalize");
  real_finalize();
  note("finalized");
}
void* exec_module(const char* name, void* code) {
  note("module");
  void* result = real_exec_module(name, code);
  note("module-done");
  return result;
}
int run_string(const char* text) {
  note("script");
  const int result = real_run_string(text);
  note("script-done");
  return result;
}
void* eval_code(void* code, void* globals, void* locals) {
  note("script");
  void* result = real_eval_code(code, globals, locals);
  note("script-done");
  return result;
}

__attribute__((constructor)) void started() { note("loaded"); }

__attribute__((destructor)) void ended() {
  note("exit");
  const char* out = std::getenv("ZOK_PHASES_OUT");
  const char* start = std::getenv("ZOK_PHASES_T0");
  if (out == nullptr || start == nullptr) return;
  FILE* file = std::fopen(out, "a");
  if (file == nullptr) return;
  const long long t0 = std::atoll(start);
  for (int i = 0; i < count; ++i) {
    std::fprintf(file, "%s %.1f\n", events[i].name, (events[i].ns - t0) / 1000.0);
  }
  std::fprintf(file, "end\n");
  std::fclose(file);
}

template <typename Function>
void* wrap(void* found, Function** real, Function* wrapper) {
  *real = reinterpret_cast<Function*>(found);
  return found ? reinterpret_cast<void*>(wrapper) : nullptr;
}

}  // namespace

extern "C" void* dlsym(void* library, const char* name) {
  void* found = real_dlsym()(library, name);
  if (std::strcmp(name, "Py_Initialize") == 0) return wrap(found, &real_initialize, initialize);
  if (std::strcmp(name, "Py_Finalize") == 0) return wrap(found, &real_finalize, finalize);
  if (std::strcmp(name, "PyImport_ExecCodeModule") == 0) {
    return wrap(found, &real_exec_module, exec_module);
  }
  if (std::strcmp(name, "PyRun_SimpleString") == 0) {
    return wrap(found, &real_run_string, run_string);
  }
  if (std::strcmp(name, "PyEval_EvalCode") == 0) return wrap(found, &real_eval_code, eval_code);
  return found;
}

extern "C" void* dlopen(const char* file, int mode) {
  static auto real = reinterpret_cast<DlopenFunction>(real_dlsym()(RTLD_NEXT, "dlopen"));
  note("dlopen");
  void* library = real(file, mode);
  note("dlopen-done");
  return library;
}
