#include "sim/Trace.h"

#include <cstdio>

namespace sim {

const char* TraceKindName(TTraceKind kind) {
  switch (kind) {
    case trace_open:
      return "open";
    case trace_close:
      return "close";
    case trace_settings:
      return "settings";
    case trace_modem:
      return "modem";
    case trace_command_active:
      return "command-active";
    case trace_command_idle:
      return "command-idle";
    case trace_host_bytes:
      return "host-bytes";
    case trace_frame_taken:
      return "frame-taken";
    case trace_frame_refused:
      return "frame-refused";
    case trace_drive_bytes:
      return "drive-bytes";
    case trace_purge:
      return "purge";
    case trace_read_timeout:
      return "read-timeout";
    case trace_data_taken:
      return "data-taken";
  }
  return "event";
}

std::string TraceLine(const TTraceEvent& event) {
  char head[48];
  std::snprintf(head, sizeof head, "%.6f %s", event.Time, TraceKindName(event.Kind));
  std::string line = head;
  for (uint8_t b : event.Bytes) {
    char hex[4];
    std::snprintf(hex, sizeof hex, " %02X", b);
    line += hex;
  }
  if (!event.Text.empty()) {
    line += event.Bytes.empty() ? " " : ": ";
    line += event.Text;
  }
  return line;
}

bool TTrace::OpenFile(const std::string& path) {
  std::lock_guard lock(Mutex);
  File.open(path, std::ios::out | std::ios::app);
  return File.is_open();
}

TTrace::~TTrace() {
  if (!File.is_open()) return;
  char line[64];
  std::snprintf(line, sizeof line, "ideal bus time %.6f s", IdealBusTime);
  File << line << '\n';
}

void TTrace::Add(TTraceEvent event) {
  std::lock_guard lock(Mutex);
  if (File.is_open()) File << TraceLine(event) << '\n' << std::flush;
  List.push_back(std::move(event));
  if (List.size() > kMaxEvents) List.pop_front();
}

std::vector<TTraceEvent> TTrace::Events() const {
  std::lock_guard lock(Mutex);
  return {List.begin(), List.end()};
}

void TTrace::Clear() {
  std::lock_guard lock(Mutex);
  List.clear();
}

void TTrace::AddBusTime(double seconds) {
  std::lock_guard lock(Mutex);
  IdealBusTime += seconds;
}

double TTrace::BusTime() const {
  std::lock_guard lock(Mutex);
  return IdealBusTime;
}

}  // namespace sim
