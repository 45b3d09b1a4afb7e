// The two entry points of an extension library whose work is one object with
// `bool Initialize()` and `void Stop()`, kept for the library's life:
//
//   namespace { MyPart g_part; }  // static destruction stops it if the host did not
//   extern "C" {
//   HALSIM_API std::int32_t HALSIM_InitExtension(void) {
//     return halsim::InitExtension("MyPart", g_part);
//   }
//   HALSIM_API void HALSIM_StopExtension(void) { halsim::StopExtension("MyPart", g_part); }
//   }
//
// The start is said on standard output ("MyPart Initializing.", then "MyPart Initialized!");
// a failed start is status 1, and an exception is turned into that status with its reason
// on standard error, since none may cross into the host.
#pragma once

#include <cstdint>
#include <exception>
#include <iostream>

namespace halsim {

template <typename Part>
std::int32_t InitExtension(const char* name, Part& part) noexcept {
  try {
    std::cout << name << " Initializing." << std::endl;
    if (!part.Initialize()) {
      return 1;
    }
    std::cout << name << " Initialized!" << std::endl;
    return 0;
  } catch (const std::exception& error) {
    std::cerr << name << ": start-up failed: " << error.what() << std::endl;
  } catch (...) {
    std::cerr << name << ": start-up failed" << std::endl;
  }
  return 1;
}

// Called by the host before it unloads the library.
template <typename Part>
void StopExtension(const char* name, Part& part) noexcept {
  try {
    part.Stop();
  } catch (const std::exception& error) {
    std::cerr << name << ": stopping failed: " << error.what() << std::endl;
  } catch (...) {
    std::cerr << name << ": stopping failed" << std::endl;
  }
}

}  // namespace halsim
