#pragma once
// The bit rates of FTDI divisor codes, for the backends over a plain serial port (a tty, a COM
// port), which are asked for divisors and must set the rate they stand for.
#include <cstdint>

namespace platform {

// The bit rate an FTDI divisor code stands for, to the nearest bit/s: 3,000,000 divided by the
// integer part (bits 0..13) plus the sub-integer part (bits 14..16: 0, 1/2, 1/4, 1/8, 3/8, 5/8,
// 3/4, 7/8). Divisors 0 and 1 stand for 3 and 2 Mbit/s, as on the chip.
uint32_t DivisorCodeBitRate(uint32_t divisorCode);

// The classic serial-port rate (110 to 921,600 bit/s) nearest to bitRate.
uint32_t NearestStandardBitRate(uint32_t bitRate);

}  // namespace platform
