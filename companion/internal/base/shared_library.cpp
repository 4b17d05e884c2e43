/*
 * Wraps dlopen, with RTLD_NOW so that unresolved symbols fail the open, not a later call.
 */
#include "base/shared_library.hpp"

namespace glowdeck {

Result<void*> OpenSharedLibrary(const char* soname, std::string_view what) {
  void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return Fail(Errorf("{}: {}", what, dlerror()));
  return handle;
}

}  // namespace glowdeck
