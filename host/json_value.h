// A variable's value as a JSON request gives it (the workbench's API, an MQTT command).
#ifndef KARVON_HOST_JSON_VALUE_H
#define KARVON_HOST_JSON_VALUE_H

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "host/host.h"

namespace host {

// The value as the command line would have it typed, in `out`: a string is the IEC text; a
// number, for a type whose JSON value is one, as written; a boolean, for a BOOL, TRUE or FALSE.
// False with the reason in `error` for anything else.
bool json_value_text(const nlohmann::json &v, const Variable &var, std::string &out,
                     std::string &error);

}  // namespace host

#endif  // KARVON_HOST_JSON_VALUE_H
