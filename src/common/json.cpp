#include "common/json.h"

namespace ql::common {

std::string to_json_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string json_quote(const std::string& text) { return to_json_text(Json(text)); }

}  // namespace ql::common
