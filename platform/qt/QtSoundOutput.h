#pragma once
// The windowed sound output over Qt Multimedia: each sound plays on a QThread of its own with its
// own event loop, so a busy GUI thread never delays or cuts it. Whether one of ours still plays is
// decided from its length and the moment it was accepted, never from the backend's state.
// Trap: create it after the QApplication and destroy it before; PlayResource may be called from
// any thread, but not while the object is being destroyed (uninstall it first).
#include <memory>

#include "platform/SoundOutput.h"
#include "platform/Wave.h"

namespace platform {

std::unique_ptr<TSoundOutput> CreateQtSoundOutput();

}  // namespace platform
