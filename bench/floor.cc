// The floor under a packed start: what any program that embeds the
// interpreter library pays at the least. It loads the library, starts the
// interpreter on the encodings zip alone, prints one line and ends it, as
// the packed hello world does with nothing else around it.
//
// Usage: startup_floor LIBPYTHON ZIP   (bench/startup runs it on the files of
// the packed program's cache set)

#include <dlfcn.h>

#include <cstdio>
#include <cwchar>

namespace {

template <typename Function>
Function* symbol(void* library, const char* name) {
  void* address = dlsym(library, name);
  if (address == nullptr) {
    std::fprintf(stderr, "startup_floor: %s not found\n", name);
    return nullptr;
  }
  return reinterpret_cast<Function*>(address);
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: startup_floor LIBPYTHON ZIP\n");
    return 2;
  }
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_GLOBAL);
  if (library == nullptr) {
    std::fprintf(stderr, "startup_floor: %s\n", dlerror());
    return 1;
  }
  auto* no_site = symbol<int>(library, "Py_NoSiteFlag");
  auto* decode = symbol<wchar_t*(const char*, size_t*)>(library, "Py_DecodeLocale");
  auto* set_path = symbol<void(const wchar_t*)>(library, "Py_SetPath");
  auto* initialize = symbol<void()>(library, "Py_Initialize");
  auto* run = symbol<int(const char*)>(library, "PyRun_SimpleString");
  auto* finalize = symbol<void()>(library, "Py_Finalize");
  if (!no_site || !decode || !set_path || !initialize || !run || !finalize) return 1;
  *no_site = 1;
  set_path(decode(argv[2], nullptr));
  initialize();
  const int status = run("print('hello, world')");
  finalize();
  return status == 0 ? 0 : 1;
}
