/*
 * Finds the default extensions beside the host library, refuses a list that names one file twice,
 * and unloads, describes and publishes what was loaded. RunHost's loading takes its paths from
 * FindDefaultExtensions or the command line, passes them through NamedTwice before the first load,
 * and fills the Extensions vector in loading order. That order matters afterwards: UnloadAll walks
 * it backwards, and the description and the published paths follow it.
 */
#include "HostExtensions.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include "halsim/ControlTable.h"
#include "halsim/Host.h"
#include "korvo/Instance.h"

namespace halsim::detail {

std::string HostLibraryDirectory() {
  Dl_info info{};
  // Any function of the library tells where the library lies.
  if (dladdr(reinterpret_cast<const void*>(&FindDefaultExtensions), &info) == 0 ||
      info.dli_fname == nullptr) {
    return {};
  }
  const std::string path = info.dli_fname;
  // The slash is kept so that a file name can be appended as is: "/opt/lib/libhalsim.so" gives
  // "/opt/lib/".
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::vector<std::string> FindDefaultExtensions() {
  const std::string directory = HostLibraryDirectory();
  std::vector<std::string> found;
  if (directory.empty()) return found;
  for (const char* name : kDefaultExtensions) {
    struct stat info {};
    const std::string path = directory + name;
    // A default extension that is not installed is passed over silently; stat follows links, so a
    // link to a regular file counts.
    if (stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) found.push_back(path);
  }
  return found;
}

std::string NamedTwice(const std::vector<std::string>& paths) {
  struct Seen {
    dev_t device;
    ino_t inode;
    const std::string* path;
  };
  std::vector<Seen> seen;
  for (const std::string& path : paths) {
    struct stat info {};
    // A path that cannot be read is left to the load, which says why.
    if (stat(path.c_str(), &info) != 0) continue;
    for (const Seen& earlier : seen) {
      // Device and inode together identify a file, so "a.so", "./a.so" and a link to either all
      // match.
      if (earlier.device == info.st_dev && earlier.inode == info.st_ino) {
        return "extension '" + path + "' is named twice" +
               (*earlier.path == path ? std::string() : " (also as '" + *earlier.path + "')") +
               ": each extension is loaded once";
      }
    }
    seen.push_back({info.st_dev, info.st_ino, &path});
  }
  return {};
}

// Popping from the back fixes the order, which clear() does not promise; each pop runs the
// Extension destructor, which stops and closes its library.
void UnloadAll(Extensions& extensions) {
  while (!extensions.empty()) extensions.pop_back();
}

std::string DescribeLoaded(const Extensions& extensions, bool defaults) {
  if (extensions.empty()) return "no extensions loaded";
  std::string paths;
  for (const auto& extension : extensions) {
    paths += (paths.empty() ? "" : ", ") + extension->GetPath();
  }
  const std::size_t count = extensions.size();
  return "loaded " + std::to_string(count) + (defaults ? " default" : "") +
         (count == 1 ? " extension (" : " extensions (") + paths + ")";
}

bool HasDriverStationTable() {
  // Meaningful only after the extensions are loaded, since their init functions are what may
  // create these entries.
  return !korvo::GetEntries(korvo::GetDefaultInstance().GetHandle(), control::kPrefix).empty();
}

void PublishLoaded(const Extensions& extensions, bool driverStation) {
  const korvo::InstanceHandle instance = korvo::GetDefaultInstance().GetHandle();
  std::vector<std::string> paths;
  for (const auto& extension : extensions) paths.push_back(extension->GetPath());
  korvo::SetEntryTypeValue(korvo::GetEntry(instance, "/halsim/host/extensions"),
                           korvo::Value::MakeStringArray(std::move(paths)));
  korvo::SetEntryTypeValue(korvo::GetEntry(instance, "/halsim/host/driver_station"),
                           korvo::Value::MakeBoolean(driverStation));
  korvo::Flush(instance);
}

}  // namespace halsim::detail
