#pragma once
// The windowed sound output over waveOut: one thread of its own hands each sound to the system's
// wave output and closes the device once it has been idle a while or the output is destroyed,
// which stops a sound still playing. Whether one of ours still plays is decided from its length
// and the moment it was accepted, never from the device's state.
// Trap: PlayResource may be called from any thread, but not while the object is being destroyed
// (uninstall it first).
#include <memory>

#include "platform/SoundOutput.h"

namespace platform {

std::unique_ptr<TSoundOutput> CreateWin32SoundOutput();

}  // namespace platform
