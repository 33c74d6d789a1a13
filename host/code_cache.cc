#include "host/code_cache.h"

#include <cstring>

#include "launcher/cache.h"
#include "launcher/launcher_state.h"
#include "launcher/platform.h"

const char kCompiledScriptPrefix[] = ".code-";

namespace {

// The start symbol of a module's source (Py_file_input).
constexpr int kFileInput = 257;
// The marshal format of Python 3.4 and later.
constexpr int kMarshalVersion = 4;
constexpr size_t kDigestLength = 32;

struct ObjectHead {
  Py_ssize_t refcount;
  const void* type;
};

std::string digest_of(const void* data, size_t length) {
  ContentHash hash;
  hash.update(data, length);
  return hash.hex();
}

// Given the source, its name and the interpreter version, returns the name
// of its compiled copy.
std::string compiled_name(const LauncherState& state, const char* source,
                          const std::string& file_name) {
  ContentHash hash;
  hash.update_number(state.trailer.python_version);
  hash.update(file_name.c_str(), file_name.size() + 1);
  hash.update(source, std::strlen(source));
  return kCompiledScriptPrefix + hash.hex();
}

// A kept copy is the digest of the marshalled code, then the code. Returns
// the code object, or nullptr (no error left set) when there is no intact copy.
PyObject* read_compiled(CodeDir& set, const EntryPointTable& python, const std::string& name) {
  std::unique_ptr<ByteSource> file = set.open_read(name);
  if (!file || file->size() <= kDigestLength || file->size() > (uint64_t{64} << 20)) return nullptr;
  Bytes data(static_cast<size_t>(file->size()));
  if (!file->read_at(0, data.data(), data.size())) return nullptr;
  const unsigned char* payload = data.data() + kDigestLength;
  const size_t length = data.size() - kDigestLength;
  if (digest_of(payload, length) != std::string(data.begin(), data.begin() + kDigestLength)) {
    return nullptr;
  }
  PyObject* code = python.PyMarshal_ReadObjectFromString(reinterpret_cast<const char*>(payload),
                                                         static_cast<Py_ssize_t>(length));
  if (code != nullptr && reinterpret_cast<const ObjectHead*>(code)->type == python.PyCode_Type) {
    return code;
  }
  python.PyErr_Clear();
  return nullptr;
}

// Keeps a copy of `code` for later runs; nothing is lost when that fails.
void keep_compiled(CodeDir& set, const EntryPointTable& python, PyObject* code,
                   const std::string& name) {
  PyObject* marshalled = python.PyMarshal_WriteObjectToString(code, kMarshalVersion);
  char* bytes = nullptr;
  Py_ssize_t length = 0;
  if (marshalled == nullptr || python.PyBytes_AsStringAndSize(marshalled, &bytes, &length) != 0) {
    python.PyErr_Clear();
    return;
  }
  const std::string digest = digest_of(bytes, static_cast<size_t>(length));
  Bytes data(digest.begin(), digest.end());
  data.insert(data.end(), bytes, bytes + length);
  set.write_file(name, data);
}

}  // namespace

PyObject* compile_script(const LauncherState& state, const EntryPointTable& python,
                         const char* source, const std::string& file_name) {
  // Copies are read and written through the set held open, never by a path
  // that could lead elsewhere by then.
  CodeDir* set = state.work_dir_is_cache ? state.work_dir_files.get() : nullptr;
  if (set == nullptr) return python.Py_CompileString(source, file_name.c_str(), kFileInput);
  const std::string name = compiled_name(state, source, file_name);
  if (PyObject* code = read_compiled(*set, python, name)) return code;
  PyObject* code = python.Py_CompileString(source, file_name.c_str(), kFileInput);
  if (code != nullptr) keep_compiled(*set, python, code, name);
  return code;
}
