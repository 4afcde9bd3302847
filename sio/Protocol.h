#pragma once
// The numbers of the SIO bus that more than one layer needs: the standard speed, the drives'
// device identifiers, the timeouts of an exchange, and how COMMAND is wired to a modem line.
// Trap: a timeout here is the FTDI layer's, per call; an exchange of several reads may take
// several of them.
#include <cstdint>

namespace sio {

// POKEY divisor of the bus's standard speed (about 19,200 bit/s).
inline constexpr uint16_t kStandardDivisor = 40;
// Device identifier of drive D1; D2 to D4 follow it.
inline constexpr uint8_t kDeviceD1 = 0x31;
// How long a command frame's acknowledge may take, and the probe of discovery.
inline constexpr uint32_t kAckTimeoutMs = 50;
inline constexpr uint32_t kProbeTimeoutMs = 50;
// What the completion byte and the data frame may take.
inline constexpr uint32_t kTransferTimeoutMs = 10000;

// POKEY's bit rate at divisor d, on an NTSC machine (a PAL one runs 0.9 % slower; drives take
// both).
inline double PokeyBitRate(uint16_t d) { return 1789772.5 / (2.0 * (d + 7)); }
inline double PalPokeyBitRate(uint16_t d) { return 1773447.0 / (2.0 * (d + 7)); }

// The divisor an XF551-style drive answers at, whatever the speed of its command frames.
inline constexpr uint16_t kXf551Divisor = 16;

// How a drive is talked to: at the standard speed; at an ultra-speed drive's own divisor
// (command frames, answers and data alike); or XF551-style, command frames at the standard
// speed with bit 7 of the command set, the answers at divisor 16.
struct TSpeed {
  enum TKind : uint8_t { speed_standard, speed_ultra, speed_xf551 };
  TKind Kind = speed_standard;
  uint16_t Divisor = kStandardDivisor;  // of the drive's answers
  bool High() const { return Kind != speed_standard; }
};

// What the user asks for: find the fastest the drive answers at, keep to the standard speed, or
// a divisor the drive is known to take (an ultra-speed drive).
struct TSpeedChoice {
  enum TMode : uint8_t { choose_auto, choose_standard, choose_divisor };
  TMode Mode = choose_auto;
  uint16_t Divisor = kStandardDivisor;
};

// How long the link between the program and the drive may hold an answer up: the acknowledge
// timeout, which a slow link (a radio bridge, a network) raises; the other waits of an exchange
// grow with it.
struct TLinkTiming {
  uint32_t AckTimeoutMs = sio::kAckTimeoutMs;
};

// Which modem line carries COMMAND, and whether it is inverted. line_none: the interface has no
// line for it (a bridge that finds frames by their timing); asserting and releasing then do
// nothing.
struct TCommandWiring {
  enum TLine : uint8_t { line_rts, line_dtr, line_none };
  TLine Line = line_rts;
  bool Inverted = false;
};

}  // namespace sio
