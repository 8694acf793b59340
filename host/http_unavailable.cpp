// The web workbench where this build has no HTTP server: --http is refused with the reason.
#include "host/http.h"

namespace host {

const WebAsset kWebAssets[] = {{"/", "text/plain", nullptr, 0}};
const size_t kWebAssetCount = 0;

std::unique_ptr<WebServer> WebServer::start(const std::string &, int, WebState &, const std::vector<Variable> &,
                                            int &, std::string &error) {
  error = "this build of the program has no web workbench (no HTTP library for its target)";
  return nullptr;
}

}  // namespace host
