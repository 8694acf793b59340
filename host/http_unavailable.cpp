// The web workbench where the build has no HTTP library (the AddressSanitizer build;
// see host/CMakeLists.txt): --http is refused with the reason.
#include "host/http.h"

namespace host {

const WebAsset kWebAssets[] = {{"/", "text/plain", nullptr, 0}};
const size_t kWebAssetCount = 0;

std::unique_ptr<WebServer> WebServer::start(const WebConfig &, WebState &,
                                            const std::vector<Variable> &, int &,
                                            std::string &error) {
  error = "this build of the program has no web workbench (it is built without the HTTP library)";
  return nullptr;
}

bool WebServer::has_https(std::string &why) {
  why = "this build of the program has no web workbench";
  return false;
}

}  // namespace host
