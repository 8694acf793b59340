/*
 * Reduces a JSON string, number or boolean to value text, checking only numbers and booleans
 * against the variable's type.
 */
#include "host/json_value.h"

#include <nlohmann/json.hpp>

#include "host/values.h"

namespace host {

bool json_value_text(const nlohmann::json &v, const Variable &var, std::string &out,
                     std::string &error) {
  if (v.is_string()) {
    out = v.get<std::string>();
    return true;
  }
  // The remainder ignores any multiple of KARVON_TYPE_SLOTS in the code.
  bool boolean = var.type.code % KARVON_TYPE_SLOTS == KARVON_TYPE_BOOL;
  if (v.is_number() && takes_json_number(var.type))
    out = v.dump();
  else if (v.is_boolean() && boolean)
    out = v.get<bool>() ? "TRUE" : "FALSE";
  else if (v.is_number() || v.is_boolean())
    error =
        "value: give " + var.name + "'s " + type_name(var.type) + " as its IEC text in a string";
  else
    error = "value: give a string, a number or a boolean";
  // Success is read from `error`, so callers must pass it in empty; only the string case ignores
  // it.
  return error.empty();
}

}  // namespace host
