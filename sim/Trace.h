#pragma once
// TTrace: the bus events of a virtual interface, kept in memory for tests and, when a path is
// given, appended to a text file one line per event as they happen (the file ends with the
// ideal bus time). Safe to read from any thread while the interface's thread adds to it. Memory
// keeps the last max_events events (a whole disk's rescue is about 10,000); the file keeps all.
// Trap: event times are seconds since the interface was created, not wall-clock times.
#include <cstdint>
#include <deque>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace sim {

enum TTraceKind : uint8_t {
  trace_open,            // Text: the device number
  trace_close,           //
  trace_settings,        // bit rate, data characteristics, timeouts, flow control, bit mode
  trace_modem,           // an RTS or DTR call and the COMMAND state after it
  trace_command_active,  // COMMAND became active
  trace_command_idle,    // COMMAND became idle
  trace_host_bytes,      // Bytes: what one FT_Write put on the wire; Time: its first byte's start
  trace_frame_taken,     // Bytes: the 5-byte command frame the drive answers
  trace_frame_refused,   // Bytes: what the drive saw while COMMAND was active; Text: why refused
  trace_drive_bytes,     // Bytes: what the drive sends; Time: when the first of them is due;
                         // Text: the bit rate they go at
  trace_purge,           // Text: "RX" or "TX" and how many bytes were dropped
  trace_read_timeout,    // an FT_Read that ran out its timeout short of n bytes
  trace_data_taken,      // Bytes: a data frame the drive took after a write's acknowledge
};

struct TTraceEvent {
  double Time = 0;  // seconds since the interface was created
  TTraceKind Kind = trace_open;
  std::vector<uint8_t> Bytes;
  std::string Text;
};

// "12.345678 frame-refused 31 53 00 00 85: bad checksum" and the like.
std::string TraceLine(const TTraceEvent& event);
const char* TraceKindName(TTraceKind kind);

class TTrace {
 public:
  static constexpr size_t kMaxEvents = 200000;

  // An empty path keeps the trace in memory only; false when the file cannot be opened.
  bool OpenFile(const std::string& path);
  ~TTrace();

  void Add(TTraceEvent event);
  std::vector<TTraceEvent> Events() const;
  void Clear();

  void AddBusTime(double seconds);
  double BusTime() const;

 private:
  mutable std::mutex Mutex;
  std::deque<TTraceEvent> List;
  std::ofstream File;
  double IdealBusTime = 0;
};

}  // namespace sim
