#include "base/part.h"

#include <dlfcn.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace korvel {

Result<void*> part_symbol(const std::string& file, const std::string& symbol) {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  const auto path = (ec ? std::filesystem::path() : exe.parent_path()) / file;
  // Loading an already loaded part only counts it again: the loader keeps one copy.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  void* entry = handle != nullptr ? ::dlsym(handle, symbol.c_str()) : nullptr;
  if (entry == nullptr) {
    const char* error = ::dlerror();
    std::string why = error != nullptr ? error : "no " + symbol;
    if (why.starts_with(path.string() + ": ")) why.erase(0, path.string().size() + 2);  // named once is enough
    return fail(path.string() + " could not be loaded: " + why);
  }
  return entry;
}

}  // namespace korvel
