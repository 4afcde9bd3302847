#pragma once
// The form's rescue with its fields handed to the procedure of archive/rescue.h; the caller
// chooses the dialogs and the key wait (the window: the platform's dialogs and GetKey; the batch
// command: its answers and ENTER typed for the user).
// Trap: a platform error (the image file cannot be created or written) leaves it as an exception.
#include <cstdint>
#include <functional>

#include "archive/rescue.h"

namespace app {

class TPelmo;

archive::TRescueResult RunRescue(TPelmo& form, sio::TTenfifty& drive, platform::TDialogs& dialogs,
                                 std::function<uint8_t()> getKey,
                                 std::function<void(const archive::TRescueProgress&)> onProgress);

}  // namespace app
