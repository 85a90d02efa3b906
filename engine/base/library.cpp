#include "base/library.hpp"

#include <dlfcn.h>

namespace tarnwell {

namespace {

// dlerror's text belongs to the calling thread and lasts until its next dl call.
std::string loader_text(const char* fallback) {
    const char* text = dlerror();
    return text ? text : fallback;
}

}  // namespace

Result<Library> Library::open(const std::string& soname) {
    // RTLD_NOW: a library missing one of its own symbols fails here, not in the middle of a call.
    void* handle = dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return fail(loader_text((soname + ": cannot be opened").c_str()));
    return Library(handle);
}

Result<void*> Library::symbol(const char* name) const {
    dlerror();
    void* address = dlsym(handle_, name);
    if (!address) return fail(loader_text((std::string("undefined symbol: ") + name).c_str()));
    return address;
}

}  // namespace tarnwell
