#include "usb/LibraryLoader.h"

namespace vx {

void TableLibraryLoader::Add(const std::string& library, const std::string& symbol, void* entry) {
  std::lock_guard<std::mutex> guard(lock_);
  libraries_[library][symbol] = entry;
}

void* TableLibraryLoader::Open(const std::string& name) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = libraries_.find(name);
  return it == libraries_.end() ? nullptr : &it->second;
}

void* TableLibraryLoader::Symbol(void* library, const char* name) {
  if (!library || !name) return nullptr;
  std::lock_guard<std::mutex> guard(lock_);
  const auto& entries = *static_cast<const Entries*>(library);
  auto it = entries.find(std::string_view(name));
  return it == entries.end() ? nullptr : it->second;
}

void TableLibraryLoader::Close(void*) {}

}  // namespace vx
