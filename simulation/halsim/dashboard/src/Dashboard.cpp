/*
 * Hands the server each dashboard file as strings built from its views, in the order GetFiles
 * lists them.
 */
#include "halsim/Dashboard.h"

#include <string>

#include "korvo/server/Server.h"

namespace halsim::dashboard {

void Register(korvo::server::Server& server) {
  for (const File& file : GetFiles()) {
    server.AddStaticResource(std::string(file.path), std::string(file.contentType),
                             std::string(file.body));
  }
}

}  // namespace halsim::dashboard
