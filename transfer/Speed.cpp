// The speed of a transfer: chosen with the drive, and named in lines and reports.
#include "transfer/Speed.h"

#include <cmath>

#include "sio/Atari.h"
#include "sio/Tenfifty.h"

namespace transfer {
namespace {

// 59659 as "59,659".
std::string Thousands(long value) {
  std::string digits = std::to_string(value);
  for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) {
    digits.insert(static_cast<size_t>(at), ",");
  }
  return digits;
}

}  // namespace

bool ChooseSpeed(sio::TTenfifty& drive, sio::TAtari& port, const sio::TSpeedChoice& choice,
                 const std::function<void(const std::string&)>& say, bool writing) {
  using sio::TSpeed;
  drive.SetSpeed({});
  if (choice.Mode == sio::TSpeedChoice::choose_standard) return true;
  // An ultra speed counts when the interface makes it and the drive then answers its status.
  const auto tryUltra = [&](uint16_t divisor) {
    if (!drive.SetSpeed({TSpeed::speed_ultra, divisor}) || !CloseToPokey(port.BitRate(), divisor)) {
      drive.SetSpeed({});
      return false;
    }
    if (static_cast<bool>(drive.GetStatus())) return true;
    drive.SetSpeed({});
    drive.GetStatus();
    return false;
  };
  if (choice.Mode == sio::TSpeedChoice::choose_divisor) {
    if (!drive.SetSpeed({TSpeed::speed_ultra, choice.Divisor}) ||
        !CloseToPokey(port.BitRate(), choice.Divisor)) {
      drive.SetSpeed({});
      say(std::string(writing ? "Can't write" : "Can't read") + " at divisor " +
          std::to_string(choice.Divisor) + ": the interface cannot make that speed");
      return false;
    }
    drive.SetSpeed({});
    if (!tryUltra(choice.Divisor)) {
      say("No answer at divisor " + std::to_string(choice.Divisor) +
          (writing ? ": writing at standard speed." : ": reading at standard speed."));
    }
    return true;
  }
  uint16_t divisor = 0;
  if (drive.QueryHighSpeed(divisor) && divisor < sio::kStandardDivisor && tryUltra(divisor)) {
    return true;
  }
  drive.SetSpeed({});
  // An XF551 acknowledges a status with bit 7 set at the standard speed, which any other drive
  // refuses: the acknowledge tells, also when its answer at its own speed came sooner than the
  // interface could follow (the status is then asked again at the standard speed).
  if (drive.SetSpeed({TSpeed::speed_xf551, sio::kXf551Divisor})) {
    const sio::TAnswer status = drive.GetStatus();
    if (status) return true;
    if (status.Acknowledge == sio::ack_ack) {
      drive.SetSpeed({});
      drive.GetStatus();
      drive.SetSpeed({TSpeed::speed_xf551, sio::kXf551Divisor});
      return true;
    }
  }
  drive.SetSpeed({});
  drive.GetStatus();
  return true;
}

std::string SpeedLine(uint16_t divisor) {
  return "Speed: divisor " + std::to_string(divisor) + " (" +
         Thousands(std::lround(sio::PokeyBitRate(divisor))) + " bit/s)";
}

bool CloseToPokey(double interfaceRate, uint16_t divisor) {
  for (const double rate : {sio::PokeyBitRate(divisor), sio::PalPokeyBitRate(divisor)}) {
    if (std::fabs(interfaceRate - rate) <= 0.02 * rate) return true;
  }
  return false;
}

std::string SpeedName(const sio::TSpeed& speed) {
  switch (speed.Kind) {
    case sio::TSpeed::speed_ultra:
      return "divisor " + std::to_string(speed.Divisor) + " (ultra speed)";
    case sio::TSpeed::speed_xf551:
      return "divisor " + std::to_string(speed.Divisor) + " (XF551)";
    case sio::TSpeed::speed_standard:
      break;
  }
  return "standard (divisor 40)";
}

}  // namespace transfer
