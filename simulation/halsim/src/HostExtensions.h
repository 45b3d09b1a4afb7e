// The extensions a host loads: those named with --extension, or else the default ones found
// beside the host library (none with --no-default-extensions).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "halsim/ExtensionLoader.h"

namespace halsim::detail {

// The default extensions' file names, in the order they are loaded: the practice match
// drives the control table that the driver-station extension publishes.
inline constexpr const char* kDefaultExtensions[] = {"libdriver_station_korvo.so",
                                                     "libpractice_match_korvo.so"};

// The directory of the host library (libhalsim.so) as the dynamic linker loaded it, ending in
// "/"; empty if it cannot be told.
std::string HostLibraryDirectory();

// The default extensions present in HostLibraryDirectory(), in loading order.
std::vector<std::string> FindDefaultExtensions();

using Extensions = std::vector<std::unique_ptr<Extension>>;

// Unloads in the reverse order of loading, so a later extension never outlives one it may use.
void UnloadAll(Extensions& extensions);

// Why `paths` cannot be loaded in one host, or "": one library named twice (by any path or
// link) would be started twice, two extensions on one state (two driver stations ticking).
std::string NamedTwice(const std::vector<std::string>& paths);

// "loaded 2 default extensions (A, B)", "loaded 1 extension (A)", "no extensions loaded".
std::string DescribeLoaded(const Extensions& extensions, bool defaults);

// Whether a driver-station extension runs: the control table that clients write exists.
bool HasDriverStationTable();

// Publishes what was loaded for the clients: /halsim/host/extensions (the paths, in order)
// and /halsim/host/driver_station (whether a driver-station extension runs).
void PublishLoaded(const Extensions& extensions, bool driverStation);

}  // namespace halsim::detail
