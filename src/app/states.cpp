#include "app/setup.h"

namespace ql::app {

void register_states(const AppHandle& app) {}

}  // namespace ql::app
