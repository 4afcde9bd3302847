#pragma once
// Bytes from the program's input (stdin, or another descriptor), taken without waiting for them:
// what the headless program reads its keys from.
#include <cstdint>

namespace platform {

enum TInputState : uint8_t { input_waiting, input_ready, input_closed };

// Whether a byte can be read from fd now (ready), not yet (waiting), or never again (closed:
// the end of input, an error, a descriptor that is not open).
TInputState PollInput(int fd);

// Reads one byte: ready with the byte; waiting when the read was interrupted or found nothing
// after all; closed at the end of input or on an error.
TInputState ReadInputByte(int fd, uint8_t& byte);

}  // namespace platform
