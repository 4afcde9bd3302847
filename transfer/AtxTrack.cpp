#include "transfer/AtxTrack.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <numbers>

#include "platform/System.h"

namespace transfer {

namespace {

using Seconds = std::chrono::duration<double>;

// A probe is aimed this far past the copy it must skip, a read of a known copy this far before
// it: a fraction of the turn that covers the host's timing jitter and the controller's need to
// see the whole header.
constexpr double kMargin = 0.02;
// How late an answer's time may be on the host's clock, in seconds: the USB chip holds what it
// received up to its latency timer (2 ms as the program sets it).
constexpr double kJitter = 0.002;
// How far the drive's turn may be from 288 rpm before it is measured: a 1050's speed is set by
// hand and drifts, and a drive of 300 rpm is 4 % faster.
constexpr double kSpeedPrior = 0.05;
// The drive's delay before it looks for a header is narrowed down by halves to within this
// fraction of a turn; probes that start early take it on from there.
constexpr double kCalibrated = 3 * kMargin;
// The command frame: device, command, two aux bytes, checksum. Its wire time is the least the
// drive can take before it looks.
constexpr int kCommandFrameBytes = 5;
// The most turns of the earlier tracks' measure taken on: the drive's speed may drift a little
// from track to track, so the track's own pairs soon weigh as much.
constexpr double kPriorTurns = 50;
// Reads of a copy with a CRC error, so that bytes that change from read to read show.
constexpr uint16_t kWeakReads = 4;
// Reads of a number that failed on the link before the number is given up.
constexpr int kTries = 3;
// Exchanges in a row without any answer (or with the interface gone): the drive is lost.
constexpr int kSilentInARow = 3;
// The 1050's controller status, inverted on the bus: its bits as the ATX layout keeps them.
constexpr uint8_t kControllerLostData = 0x04;
constexpr uint8_t kControllerCrc = 0x08;
constexpr uint8_t kControllerNotFound = 0x10;
constexpr uint8_t kControllerDeleted = 0x20;

// A sector under the head, its header to its data's CRC: 9.92 ms in FM, 5.6 ms in MFM, a 256-byte
// MFM sector 128 bytes of 32 us longer. The drive answers once the whole sector went by.
double SectorTimeOf(const sio::TDiskGeometry& geometry) {
  if (geometry.SectorSize == 256) return 0.0056 + 128 * 32e-6;
  return geometry.SectorsPerTrack == 26 ? 0.0056 : 0.00992;
}

double Wrap(double t, double turn) {
  const double r = std::fmod(t, turn);
  return r < 0 ? r + turn : r;
}

struct TCopy {
  std::vector<double> Headers;  // when its header came round, seconds from the track's start
  uint8_t Status = 0;           // of its first read, or 0 once a read of it was clean
  bool Clean = false;
  std::vector<uint8_t> Data;                 // the clean read's, else the first read's
  std::vector<std::vector<uint8_t>> Faulty;  // every read that came with an error
  bool SuccessorKnown = false;  // a read asked just after it met the next copy of its number
  int Missed = 0;  // reads aimed just before it that met another copy of its number instead
};

struct TNumber {
  uint8_t Number = 0;
  bool Missing = false;  // not found anywhere on the track: asked once, never again
  bool Closed = false;   // nothing more to ask of it (a header without data, the link failing)
  int Failures = 0;
  uint16_t Reads = 0;
  std::vector<TCopy> Copies;
};

enum TTaskKind : uint8_t { task_find, task_after, task_before, task_test };

// The next read to ask: of which number, aimed at which copy, when.
struct TTask {
  TTaskKind Kind = task_find;
  size_t Number = 0;  // index in the numbers
  size_t Copy = 0;
  double Issue = 0;   // seconds from the track's start
  double Target = 0;  // the header's time the read is aimed at (just after, or just before)
  // A test of the drive's delay: the read starts Candidate before the header; met at once, the
  // delay is at most Candidate, else more; Slack is how well the header's time is known.
  double Candidate = 0;
  double Slack = 0;
};

class TTrackReader {
 public:
  TTrackReader(sio::TTenfifty& drive, const sio::TDiskGeometry& geometry, uint8_t track,
               const TAtxTrackOptions& options)
      : Drive(drive),
        Geometry(geometry),
        TrackNumber(track),
        Options(options),
        SectorTime(SectorTimeOf(geometry)),
        Start(platform::Now()) {
    const double rate = Drive.Port.BitRate() > 0 ? Drive.Port.BitRate() : 19200.0;
    Floor = kCommandFrameBytes * 10.0 / rate;
    if (options.Turn > 0 && options.TurnSpan > 0) {
      PriorTurn = options.Turn;
      PriorSpan = std::min(options.TurnSpan, kPriorTurns);
      Turn = PriorTurn;
      SpanTurns = PriorSpan;
    }
    // The numbers a read can ask for: within a byte, and on a disk of sector numbers in 16 bits.
    const uint32_t spt = geometry.SectorsPerTrack;
    for (uint32_t s = 1; s <= spt && s <= 255 && track * spt + s <= 0xFFFF; ++s) {
      Numbers.emplace_back();
      Numbers.back().Number = static_cast<uint8_t>(s);
    }
  }

  TAtxTrackRead Run();

 private:
  double Now() const { return Seconds(platform::Now() - Start).count(); }
  uint16_t Absolute(const TNumber& number) const {
    return static_cast<uint16_t>(TrackNumber * Geometry.SectorsPerTrack + number.Number);
  }
  // From a header coming round to its answer being in: the sector under the head, then the
  // completion, its data frame and checksum on the wire.
  double AnswerDelay(const TNumber& number) const {
    const double rate = Drive.Port.BitRate() > 0 ? Drive.Port.BitRate() : 19200.0;
    return SectorTime + (Geometry.SectorLength(Absolute(number)) + 2) * 10.0 / rate;
  }
  // How far a copy's next time may be from its prediction k turns on.
  double Uncertainty(double turns) const {
    const double perTurn = SpanTurns > 0 ? 2 * kJitter / SpanTurns : kSpeedPrior * Turn;
    return kJitter + std::abs(turns) * perTurn;
  }
  // The first time the copy's header comes round at or after t, and how sure that time is.
  double NextHeader(const TCopy& copy, double t, double& uncertainty) const {
    const double last = copy.Headers.back();
    const double k = std::max(0.0, std::ceil((t - last) / Turn));
    uncertainty = Uncertainty(k);
    return last + k * Turn;
  }
  // Whether a read that starts at t (from the track's start) is within the turns allowed.
  bool BudgetLeft(double t) const { return t / kNominalTurn < Options.Turns; }
  bool Ended() const { return Result.Stopped || Result.Failure != sio::fail_none; }

  bool Pick(TTask& task) const;
  // A read aimed just before copy c of number i comes round, at the earliest after now.
  TTask Before(size_t i, size_t c, double now) const;
  // When the copy seen last of the numbers still asked for was seen.
  double Latest() const;
  bool PickTest(TTask& task) const;
  void AskAt(const TTask& task);
  void Consider(const TTask& candidate, TTask& best, bool& any) const;
  void Ask(const TTask& task);
  // The controller's byte of the status after an 'E'; false when the status never came.
  bool ControllerByte(uint8_t& controller);
  void Exchanged(uint8_t sector, const sio::TAnswer& answer);
  void Record(const TTask& task, TNumber& number, double header, uint8_t status,
              std::vector<uint8_t> data);
  int Match(const TNumber& number, double header, uint8_t status,
            const std::vector<uint8_t>& data) const;
  void MeasureTurn();
  TAtxTrackRead Finish();
  archive::TAtxSector Placed(const TNumber& number, const TCopy& copy, double& squares,
                             size_t& residuals) const;

  sio::TTenfifty& Drive;
  const sio::TDiskGeometry& Geometry;
  const uint8_t TrackNumber;
  const TAtxTrackOptions& Options;
  const double SectorTime;
  const platform::TClockPoint Start;
  std::vector<TNumber> Numbers;
  TAtxTrackRead Result;
  double Turn = kNominalTurn;  // the turn as measured so far
  double SpanTurns = 0;        // the turns the measure spans
  double PriorTurn = 0;        // the earlier tracks' turn, and the turns of it taken on
  double PriorSpan = 0;
  // The most the drive takes from a command's start to looking for the header (the least time
  // seen from a read's start to its header): a probe's start leaves at least this before.
  double Lead = std::numeric_limits<double>::infinity();
  // The least the delay can be: the command frame's wire time, or a test's read that came late.
  double Floor = 0;
  int SilentInARow = 0;
};

TAtxTrackRead TTrackReader::Run() {
  // The first pass in number order: where every number lies once, or that it is nowhere.
  for (size_t i = 0; i < Numbers.size() && !Ended(); ++i) {
    if (!BudgetLeft(Now())) {
      Result.TurnsSpent = true;
      break;
    }
    Ask({task_find, i, 0, Now(), 0});
  }
  TTask task;
  while (!Ended() && !Result.TurnsSpent && Pick(task)) {
    if (!BudgetLeft(task.Issue)) {
      Result.TurnsSpent = true;
      break;
    }
    AskAt(task);
  }
  return Finish();
}

void TTrackReader::AskAt(const TTask& task) {
  const auto wait = std::chrono::duration_cast<platform::TClockPoint::duration>(
      Seconds(std::max(0.0, task.Issue)));
  platform::SleepUntil(Start + wait);
  Ask(task);
}

void TTrackReader::Consider(const TTask& candidate, TTask& best, bool& any) const {
  if (!any || candidate.Issue < best.Issue) best = candidate;
  any = true;
}

bool TTrackReader::PickTest(TTask& task) const {
  // The least time seen from a read's start to its header bounds the drive's delay; after a
  // first pass over a layout whose numbers follow one another closely that bound is most of a
  // turn, and a probe that starts too early takes it down by its margin only. A read started c
  // before a copy's header meets it at once when the delay is at most c, else comes a turn
  // later: halving the bound so costs a read, once the turn is known well enough to aim it.
  if (SpanTurns <= 0 || !std::isfinite(Lead) || Lead - Floor <= kCalibrated * Turn) return false;
  const double now = Now();
  const double c = (Floor + Lead) / 2;
  bool any = false;
  for (size_t i = 0; i < Numbers.size(); ++i) {
    if (Numbers[i].Missing || Numbers[i].Closed) continue;
    for (size_t j = 0; j < Numbers[i].Copies.size(); ++j) {
      double u = 0;
      const double header = NextHeader(Numbers[i].Copies[j], now + c + kJitter, u);
      Consider({task_test, i, j, header - c, header, c, u}, task, any);
    }
  }
  return any;
}

double TTrackReader::Latest() const {
  double latest = -std::numeric_limits<double>::infinity();
  for (const TNumber& number : Numbers) {
    if (number.Missing || number.Closed) continue;
    for (const TCopy& copy : number.Copies) latest = std::max(latest, copy.Headers.back());
  }
  return latest;
}

bool TTrackReader::Pick(TTask& task) const {
  if (PickTest(task)) return true;
  const double now = Now();
  const double lead = std::isfinite(Lead) ? Lead : 0;
  const double margin = kMargin * Turn;
  // Until the turn is measured only the copy last seen is asked again: a turn or two on, the
  // turn it gives cannot be a whole turn wrong, however far the drive is from its speed.
  const double latest = SpanTurns > 0 ? -std::numeric_limits<double>::infinity() : Latest();
  bool any = false;
  for (size_t i = 0; i < Numbers.size(); ++i) {
    const TNumber& number = Numbers[i];
    if (number.Missing || number.Closed) continue;
    if (number.Copies.empty()) {
      Consider({task_find, i, 0, now, 0}, task, any);
      continue;
    }
    bool recent = false;
    for (const TCopy& copy : number.Copies) recent = recent || copy.Headers.back() >= latest;
    if (!recent) continue;
    // Every copy first gets the read that shows the next one after it; then the reads that
    // meet each copy again, for the fit and for the bytes of an error.
    bool probing = false;
    for (size_t c = 0; c < number.Copies.size(); ++c) {
      const TCopy& copy = number.Copies[c];
      if (copy.SuccessorKnown || copy.Headers.back() < latest) continue;
      probing = true;
      double u = 0;
      const double header = NextHeader(copy, now + lead - margin + kJitter, u);
      // Never later than just past it: too early only meets it again, and costs little.
      Consider({task_after, i, c, std::max(now, header + margin - lead - u), header}, task, any);
    }
    if (probing) continue;
    for (size_t c = 0; c < number.Copies.size(); ++c) {
      const TCopy& copy = number.Copies[c];
      const bool weakUnknown = !copy.Clean && (copy.Status & archive::kAtxCrcError) != 0 &&
                               copy.Faulty.size() < kWeakReads;
      if ((copy.Headers.size() >= 2 && !weakUnknown) || copy.Missed >= kTries ||
          copy.Headers.back() < latest) {
        continue;
      }
      Consider(Before(i, c, now), task, any);
    }
  }
  if (!any && SpanTurns <= 0) {
    // Nothing left to ask of the copy last seen, and the turn still unknown: it is met again.
    for (size_t i = 0; i < Numbers.size(); ++i) {
      if (Numbers[i].Missing || Numbers[i].Closed) continue;
      for (size_t c = 0; c < Numbers[i].Copies.size(); ++c) {
        if (Numbers[i].Copies[c].Headers.back() >= latest) Consider(Before(i, c, now), task, any);
      }
    }
  }
  return any;
}

TTask TTrackReader::Before(size_t i, size_t c, double now) const {
  const TCopy& copy = Numbers[i].Copies[c];
  const double lead = std::isfinite(Lead) ? Lead : 0;
  const double margin = kMargin * Turn;
  double u = 0;
  double header = NextHeader(copy, now + lead + margin + 4 * kJitter, u);
  if (header - margin - lead - u < now) header = NextHeader(copy, now + lead + margin + Turn, u);
  return {task_before, i, c, std::max(now, header - margin - lead - u), header};
}

bool TTrackReader::ControllerByte(uint8_t& controller) {
  const sio::TAnswer status = Drive.GetStatus();
  Exchanged(0, status);
  if (!status) return false;
  controller = static_cast<uint8_t>(~Drive.Status[1]);
  return true;
}

void TTrackReader::Exchanged(uint8_t sector, const sio::TAnswer& answer) {
  const bool silent = answer.Failure == sio::fail_lost || answer.Failure == sio::fail_no_answer;
  SilentInARow = silent ? SilentInARow + 1 : 0;
  if (SilentInARow >= kSilentInARow) Result.Failure = answer.Failure;
  if (Options.AfterExchange && !Options.AfterExchange(sector, answer)) Result.Stopped = true;
}

void TTrackReader::Ask(const TTask& task) {
  TNumber& number = Numbers[task.Number];
  const double issued = Now();
  const sio::TAnswer answer = Drive.ReadSector(Absolute(number));
  const double answered = Now();
  ++number.Reads;
  ++Result.Reads;
  Exchanged(number.Number, answer);
  // A stop keeps the read it came after; an 'E' needs the status, not asked once stopped.
  if (Result.Failure != sio::fail_none || (Result.Stopped && !answer)) return;
  uint8_t status = 0;
  if (!answer) {
    uint8_t controller = 0;
    const bool frame = answer.Failure == sio::fail_error && !answer.Data.empty();
    if (!frame || !ControllerByte(controller)) {
      if (++number.Failures >= kTries) number.Closed = true;
      return;
    }
    if ((controller & kControllerNotFound) != 0) {
      // Not found where the drive looked, all round the track for its retries: nowhere, or (met
      // after another copy) a header whose data cannot be found, which no read can place.
      if (number.Copies.empty()) {
        number.Missing = true;
      } else {
        number.Closed = true;
      }
      return;
    }
    if ((controller & kControllerCrc) != 0) status |= archive::kAtxCrcError;
    if ((controller & kControllerLostData) != 0) status |= archive::kAtxLostData;
    if ((controller & kControllerDeleted) != 0) status |= archive::kAtxDeleted;
    // An 'E' whose status names none of the sector's faults: its bytes are not to be trusted.
    if (status == 0) status = archive::kAtxCrcError;
  }
  const double header = answered - AnswerDelay(number);
  if (header > issued) Lead = std::min(Lead, header - issued);
  if (task.Kind == task_test && Lead > task.Candidate + task.Slack) {
    Floor = std::max(Floor, task.Candidate - task.Slack);
  }
  Record(task, number, header, status, answer.Data);
}

int TTrackReader::Match(const TNumber& number, double header, uint8_t status,
                        const std::vector<uint8_t>& data) const {
  // The same copy comes round a whole number of turns after it was last seen; another copy of
  // the number lies at least a sector's time away, and one read clean with other bytes is
  // another copy wherever it lies.
  int best = -1;
  double bestError = 0;
  for (size_t c = 0; c < number.Copies.size(); ++c) {
    if (status == 0 && number.Copies[c].Clean && number.Copies[c].Data != data) continue;
    const double last = number.Copies[c].Headers.back();
    const double turns = std::round((header - last) / Turn);
    const double error = std::abs(header - last - turns * Turn);
    if (error < SectorTime / 2 + Uncertainty(turns) && (best < 0 || error < bestError)) {
      best = static_cast<int>(c);
      bestError = error;
    }
  }
  return best;
}

void TTrackReader::Record(const TTask& task, TNumber& number, double header, uint8_t status,
                          std::vector<uint8_t> data) {
  int met = Match(number, header, status, data);
  if (met < 0) {
    met = static_cast<int>(number.Copies.size());
    number.Copies.emplace_back();
  }
  TCopy& copy = number.Copies[static_cast<size_t>(met)];
  if (copy.Headers.empty()) {
    copy.Status = status;
    copy.Data = data;
  }
  copy.Headers.push_back(header);
  if (status == 0 && !copy.Clean) {
    copy.Clean = true;
    copy.Status = 0;
    copy.Data = data;
  } else if (status != 0) {
    copy.Faulty.push_back(std::move(data));
  }
  // A read aimed just before a copy that met another one: another copy lies close before it.
  if (task.Kind == task_before && task.Copy != static_cast<size_t>(met) &&
      task.Copy < number.Copies.size()) {
    ++number.Copies[task.Copy].Missed;
  }
  // A probe tells the copy after the one it left behind only when the copy it met came round
  // after that one's header: one met before it means the read began too early.
  if (task.Kind == task_after && task.Copy < number.Copies.size() &&
      header > task.Target + SectorTime / 2) {
    number.Copies[task.Copy].SuccessorKnown = true;
  }
  MeasureTurn();
}

void TTrackReader::MeasureTurn() {
  // The time between two headers of one copy over the whole turns between them, rounded from
  // the turn known so far; only the pairs whose turns that turn cannot round wrong, so that a
  // drive far from its speed is measured over the short spans first, then over the long ones
  // its measure allows.
  for (;;) {
    double span = 0;
    double turns = 0;
    for (const TNumber& number : Numbers) {
      for (const TCopy& copy : number.Copies) {
        for (size_t k = 1; k < copy.Headers.size(); ++k) {
          const double t = copy.Headers[k] - copy.Headers[k - 1];
          const double n = std::round(t / Turn);
          if (n < 1 || Uncertainty(n) - kJitter > Turn / 4) continue;
          span += t;
          turns += n;
        }
      }
    }
    const double all = turns + PriorSpan;
    if (all <= SpanTurns) return;
    Turn = (span + PriorTurn * PriorSpan) / all;
    SpanTurns = all;
  }
}

archive::TAtxSector TTrackReader::Placed(const TNumber& number, const TCopy& copy, double& squares,
                                         size_t& residuals) const {
  // The copy's angle: the circular mean of where its header was seen in the turn.
  const double toAngle = 2 * std::numbers::pi / Turn;
  double sx = 0;
  double sy = 0;
  for (const double h : copy.Headers) {
    sx += std::cos(Wrap(h, Turn) * toAngle);
    sy += std::sin(Wrap(h, Turn) * toAngle);
  }
  const double mean = Wrap(std::atan2(sy, sx) / toAngle, Turn);
  if (copy.Headers.size() >= 2) {
    for (const double h : copy.Headers) {
      const double r = Wrap(h - mean + Turn / 2, Turn) - Turn / 2;
      squares += (r / Turn) * (r / Turn);
      ++residuals;
    }
  }
  archive::TAtxSector sector;
  sector.Number = number.Number;
  sector.Status = copy.Status;
  // The index is unknown to a drive that reads by number: positions are from the track's first
  // read, where the turn measured started, and so only relative to one another.
  const auto units = static_cast<uint32_t>(std::lround(mean / Turn * archive::kAtxTurn));
  sector.Position = static_cast<uint16_t>(units % archive::kAtxTurn);
  sector.Data = copy.Data;
  if (!copy.Clean && copy.Faulty.size() >= 2) {
    // Bytes that differ between reads with an error: weak from the first that does.
    const std::vector<uint8_t>& first = copy.Faulty.front();
    size_t from = first.size();
    for (const std::vector<uint8_t>& other : copy.Faulty) {
      const size_t n = std::min(first.size(), other.size());
      const auto at =
          std::mismatch(first.begin(), first.begin() + static_cast<ptrdiff_t>(n), other.begin());
      from = std::min(from, static_cast<size_t>(at.first - first.begin()));
    }
    if (from < first.size()) sector.WeakOffset = static_cast<uint16_t>(from);
  }
  return sector;
}

TAtxTrackRead TTrackReader::Finish() {
  Result.Track.Number = TrackNumber;
  if (Geometry.SectorSize == 256 || Geometry.SectorsPerTrack == 26) {
    Result.Track.Flags |= archive::kAtxTrackMfm;
  }
  double squares = 0;
  size_t residuals = 0;
  for (const TNumber& number : Numbers) {
    TAtxSectorSeen seen;
    seen.Number = number.Number;
    seen.Copies = static_cast<uint8_t>(std::min<size_t>(number.Copies.size(), 255));
    seen.Reads = number.Reads;
    seen.Unread = number.Copies.empty() && !number.Missing;
    for (const TCopy& copy : number.Copies) {
      archive::TAtxSector sector = Placed(number, copy, squares, residuals);
      seen.Good = seen.Good || sector.Status == 0;
      seen.Weak = seen.Weak || sector.WeakOffset.has_value();
      Result.Track.Sectors.push_back(std::move(sector));
    }
    Result.Seen.push_back(seen);
  }
  std::stable_sort(Result.Track.Sectors.begin(), Result.Track.Sectors.end(),
                   [](const archive::TAtxSector& a, const archive::TAtxSector& b) {
                     return a.Position < b.Position;
                   });
  Result.Turn = Turn;
  Result.TurnSpan = SpanTurns;
  Result.FitError = residuals > 0 ? std::sqrt(squares / static_cast<double>(residuals)) : 0;
  Result.Seconds = Now();
  return std::move(Result);
}

}  // namespace

TAtxTrackRead ReadAtxTrack(sio::TTenfifty& drive, const sio::TDiskGeometry& geometry, uint8_t track,
                           const TAtxTrackOptions& options) {
  return TTrackReader(drive, geometry, track, options).Run();
}

}  // namespace transfer
