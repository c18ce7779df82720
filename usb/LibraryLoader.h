// Loading a driver library by file name and resolving its entry points. The program uses the
// operating system's loader; tests and the in-process adapter simulator install entry points
// from a table instead.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace vx {

class LibraryLoader {
 public:
  virtual ~LibraryLoader() = default;
  // Handle of the loaded library, or null when it cannot be loaded.
  virtual void* Open(const std::string& name) = 0;
  // Address of an entry point of an open library, or null when it has none of that name.
  virtual void* Symbol(void* library, const char* name) = 0;
  virtual void Close(void* library) = 0;
};

// dlopen (RTLD_NOW) / dlsym / dlclose; names without a '/' follow the normal search order.
std::shared_ptr<LibraryLoader> SystemLibraryLoader();

// Libraries made of entry points registered in advance: Open(name) succeeds for every library
// name that has at least one entry point. Register before handing the loader out.
class TableLibraryLoader : public LibraryLoader {
 public:
  void Add(const std::string& library, const std::string& symbol, void* entry);
  template <class Fn>
  void AddFunction(const std::string& library, const std::string& symbol, Fn* fn) {
    Add(library, symbol, reinterpret_cast<void*>(fn));
  }

  void* Open(const std::string& name) override;
  void* Symbol(void* library, const char* name) override;
  void Close(void* library) override;

 private:
  using Entries = std::map<std::string, void*, std::less<>>;
  std::mutex lock_;
  std::map<std::string, Entries> libraries_;
};

}  // namespace vx
