#include "base/part.h"

#include <dlfcn.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace korvel {

Result<void*> part_symbol(const PartEntry& entry) {
  // Built into this program (the library that tests link): nothing to load.
  if (void* built_in = ::dlsym(RTLD_DEFAULT, entry.symbol); built_in != nullptr) return built_in;
  (void)::dlerror();  // not built in: that lookup's failure is no error
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  const auto file = "korvel-" + std::string(entry.part) + ".so";
  const auto path = (ec ? std::filesystem::path() : exe.parent_path()) / file;
  // Loading an already loaded part only counts it again: the loader keeps one copy.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  void* found = handle != nullptr ? ::dlsym(handle, entry.symbol) : nullptr;
  if (found == nullptr) {
    const char* error = ::dlerror();
    std::string why = error != nullptr ? error : "no " + std::string(entry.symbol);
    if (why.starts_with(path.string() + ": ")) why.erase(0, path.string().size() + 2);  // named once is enough
    return fail(path.string() + " could not be loaded: " + why);
  }
  return found;
}

}  // namespace korvel
