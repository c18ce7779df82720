// The operating system's loader behind LibraryLoader.
#include <dlfcn.h>

#include "usb/LibraryLoader.h"

namespace vx {

namespace {

class DlLoader : public LibraryLoader {
 public:
  void* Open(const std::string& name) override {
    // RTLD_NOW: a library with unresolved references fails here, not on the first call.
    return dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  }
  void* Symbol(void* library, const char* name) override {
    return library ? dlsym(library, name) : nullptr;
  }
  void Close(void* library) override {
    if (library) dlclose(library);
  }
};

}  // namespace

std::shared_ptr<LibraryLoader> SystemLibraryLoader() {
  static const auto loader = std::make_shared<DlLoader>();
  return loader;
}

}  // namespace vx
