#pragma once
// The FTDI library interface over libftdi1 and libusb-1.0: every FTDI chip (vendor 0x0403, any
// product) in libusb's order, one entry per channel; reads that wait for n bytes or the read
// timeout; raw divisor codes sent as the chip's own baud-rate request.
// Trap: libftdi1 quadruples ftdi_set_baudrate's rate once any bit mode is set; the backend
// never lets that reach the chip.
#include <cstdint>
#include <memory>

#include "platform/FtdiLibrary.h"

namespace platform {

std::unique_ptr<TFtdiLibrary> CreateLibFtdiLibrary();

// The value and index of the baud-rate control request (vendor out, request 3) that carries a
// divisor code. H-type and multi-channel chips take the code's high bits in the index's high
// byte and the channel (1 for A) in its low byte; the others take the high bits as the index.
struct TDivisorRequest {
  uint16_t Value;
  uint16_t Index;
};
TDivisorRequest EncodeDivisorRequest(uint32_t divisorCode, bool hTypeOrMultiChannel,
                                     uint16_t channel);

}  // namespace platform
