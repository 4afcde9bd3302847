#pragma once
// The speed a disk is read or written at, as the user asks for it: found out (auto), the
// standard one, or a divisor the drive is said to take; and the lines that name it.
// Trap: a high speed counts only when the interface makes it within 2 % of POKEY's rate and the
// drive then answers its status there; otherwise the drive is left at the standard speed.
#include <cstdint>
#include <functional>
#include <string>

#include "sio/Protocol.h"

namespace sio {
class TAtari;
class TTenfifty;
}  // namespace sio

namespace transfer {

// "Speed: divisor 8 (59,659 bit/s)": the line that says at what speed a disk is read.
std::string SpeedLine(uint16_t divisor);
// "divisor 8 (ultra speed)", "standard (divisor 40)": the speed as the report names it.
std::string SpeedName(const sio::TSpeed& speed);
// A divisor's bit rate on the interface is within 2 % of POKEY's (NTSC or PAL).
bool CloseToPokey(double interfaceRate, uint16_t divisor);
// Sets the drive to the speed choice asks for. False when the interface cannot make a divisor
// asked for (said through say); the drive is then at the standard speed.
bool ChooseSpeed(sio::TTenfifty& drive, sio::TAtari& port, const sio::TSpeedChoice& choice,
                 const std::function<void(const std::string&)>& say, bool writing);

}  // namespace transfer
