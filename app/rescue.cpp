// Reading a whole disk into an ATR image.
#include "app/main.h"

namespace app {

void TPelmo::rescue(std::unique_ptr<sio::TTenfifty>& /*drive*/) {}

}  // namespace app
