// The driver-station dashboard page, built into the program that serves it: every file with
// the path it is served at and its content type. Nothing is read from the file system.
#pragma once

#include <span>
#include <string_view>

namespace korvo::server {
class Server;
}

namespace halsim::dashboard {

struct File {
  std::string_view path;  // "/" for the page itself, "/app.js" and so on for the rest
  std::string_view contentType;
  std::string_view body;
};

// The page's files, "/" first.
std::span<const File> GetFiles();

// Registers every file as a static resource of `server`.
void Register(korvo::server::Server& server);

}  // namespace halsim::dashboard
