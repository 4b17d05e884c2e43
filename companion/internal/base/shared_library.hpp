// Shared libraries opened on first use instead of at program start. Every
// library a program links is mapped and relocated before main(), even by a
// command that never calls it; the few heavy ones (libcurl, libcrypto,
// libzip, libspng and their own dependencies) are opened here when first
// needed and stay loaded. Each user binds the entry points it calls into a table.
#pragma once

#include <dlfcn.h>

#include "base/error.hpp"

namespace glowdeck {

// dlopen(soname) with local symbols; the error names what (for example
// "load libcurl") and the loader's reason.
[[nodiscard]] Result<void*> OpenSharedLibrary(const char* soname, std::string_view what);

// Binds the symbol name of handle into slot (a function pointer); false
// when the library lacks it.
template <class F>
[[nodiscard]] bool BindSymbol(void* handle, const char* name, F& slot) {
  slot = reinterpret_cast<F>(dlsym(handle, name));
  return slot != nullptr;
}

}  // namespace glowdeck
