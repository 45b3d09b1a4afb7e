// Loading extension libraries with the dynamic linker.
#include "halsim/ExtensionLoader.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace halsim {
namespace {

using StopFunction = void (*)(void);

constexpr const char* kInitName = "HALSIM_InitExtension";
constexpr const char* kStopName = "HALSIM_StopExtension";

ExtensionError LoadError(const std::string& path, const std::string& cause) {
  return ExtensionError("cannot load extension '" + path + "': " + cause);
}

std::string LastDlError() {
  const char* error = dlerror();
  return error != nullptr ? error : "unknown error";
}

void StopAndClose(void* library) {
  if (auto stop = reinterpret_cast<StopFunction>(dlsym(library, kStopName))) {
    stop();
  }
  dlclose(library);
}

}  // namespace

std::unique_ptr<Extension> Extension::Load(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) {
    throw LoadError(path, std::strerror(errno));
  }
  // A name without a slash would make the dynamic linker search its library path instead of
  // opening the file that was named and checked above.
  const std::string openPath = path.find('/') == std::string::npos ? "./" + path : path;
  // RTLD_NOW: a symbol the library needs but nobody defines fails the load here, with its
  // name, instead of crashing the process on first use. RTLD_LOCAL: the library's own
  // symbols do not bind into extensions loaded after it.
  void* library = dlopen(openPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    throw LoadError(path, "not a loadable library (" + LastDlError() + ")");
  }
  auto init = reinterpret_cast<HALSIM_InitExtensionFunction>(dlsym(library, kInitName));
  if (init == nullptr) {
    dlclose(library);
    throw LoadError(path, std::string("the library does not export ") + kInitName);
  }
  if (const std::int32_t status = init(); status != 0) {
    // The extension may have started part of its work before it failed.
    StopAndClose(library);
    throw LoadError(path, std::string(kInitName) + " failed with status " + std::to_string(status));
  }
  return std::unique_ptr<Extension>(new Extension(path, library));
}

Extension::Extension(std::string path, void* library)
    : m_path(std::move(path)), m_library(library) {}

Extension::~Extension() { StopAndClose(m_library); }

}  // namespace halsim
