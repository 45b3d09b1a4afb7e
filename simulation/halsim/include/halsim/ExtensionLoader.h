// Loading extension libraries into the simulator.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "halsim/DriverStationSim.h"

namespace halsim {

// A load that failed; what() names the library's path and the cause.
class HALSIM_API ExtensionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A loaded and initialised extension. Destroying it unloads the library: first, if the library
// exports `HALSIM_StopExtension` (C linkage, no arguments, no result), that is called so the
// extension can stop its threads and listeners, then the library is closed.
class HALSIM_API Extension {
 public:
  // Opens the library at `path`, finds `HALSIM_InitExtension` and calls it once. Throws
  // ExtensionError for a missing file, a file that is not a loadable library, a library
  // without the entry point, or a non-zero status (then `HALSIM_StopExtension`, if exported,
  // is called and the library is closed again). A path without a slash names a file in the
  // current directory; the library search path is not used.
  static std::unique_ptr<Extension> Load(const std::string& path);

  ~Extension();
  Extension(const Extension&) = delete;
  Extension& operator=(const Extension&) = delete;

  const std::string& GetPath() const { return m_path; }

 private:
  Extension(std::string path, void* library);

  std::string m_path;
  void* m_library;
};

}  // namespace halsim
