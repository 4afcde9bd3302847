// pelmo_measure: runs one command and reports what it cost, as KEY=VALUE lines on stdout:
// wall_s, user_s, sys_s, cpu_s (user + system of the child and its threads, from wait4),
// maxrss_kib (the child's peak resident set), exit (status, or 128 + signal), and with --window
// window_s and window_cpu_s: the processor time the child used between two samples of
// /proc/PID/stat (clock ticks, so 1/CLK_TCK s resolution), taken START and START + LENGTH seconds
// after it started.
//
// Usage: pelmo_measure [--stdin=null|pipe|inherit] [--window START:LENGTH] [--stop=term|eof]
//                      [--out FILE] -- COMMAND [ARGS...]
//   --stdin=pipe    the child's stdin is a pipe held open without data (a program that reads
//                   keys from it waits); closing it is the end of input
//   --stop=eof      after the window: close the pipe (the program sees the end of its input)
//   --stop=term     after the window: SIGTERM
//   --out FILE      the lines go to FILE instead of stdout (the child keeps stdout)
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using TClock = std::chrono::steady_clock;

enum TStdin : uint8_t { stdin_inherit, stdin_null, stdin_pipe };
enum TEnding : uint8_t { ending_none, ending_term, ending_eof };

struct TArgs {
  TStdin Input = stdin_inherit;
  TEnding Stop = ending_none;
  bool Window = false;
  double WindowStart = 0;
  double WindowLength = 0;
  std::string Out;
  std::vector<char*> Command;
};

[[noreturn]] void Usage(const std::string& why) {
  std::fprintf(stderr,
               "pelmo_measure: %s\n"
               "usage: pelmo_measure [--stdin=null|pipe|inherit] [--window START:LENGTH]\n"
               "                     [--stop=term|eof] [--out FILE] -- COMMAND [ARGS...]\n",
               why.c_str());
  std::exit(2);
}

bool ParseArgs(int argc, char** argv, TArgs& args) {
  int i = 1;
  for (; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg == "--stdin=null") {
      args.Input = stdin_null;
    } else if (arg == "--stdin=pipe") {
      args.Input = stdin_pipe;
    } else if (arg == "--stdin=inherit") {
      args.Input = stdin_inherit;
    } else if (arg == "--stop=term") {
      args.Stop = ending_term;
    } else if (arg == "--stop=eof") {
      args.Stop = ending_eof;
    } else if (arg == "--window" && i + 1 < argc) {
      const std::string value = argv[++i];
      const auto colon = value.find(':');
      if (colon == std::string::npos) Usage("--window needs START:LENGTH");
      char* end = nullptr;
      args.WindowStart = std::strtod(value.c_str(), &end);
      args.WindowLength = std::strtod(value.c_str() + colon + 1, &end);
      if (args.WindowStart < 0 || args.WindowLength <= 0) Usage("bad --window " + value);
      args.Window = true;
    } else if (arg == "--out" && i + 1 < argc) {
      args.Out = argv[++i];
    } else {
      Usage("unknown option " + std::string(arg));
    }
  }
  for (; i < argc; ++i) args.Command.push_back(argv[i]);
  if (args.Command.empty()) Usage("no command");
  if (args.Stop == ending_eof && args.Input != stdin_pipe) Usage("--stop=eof needs --stdin=pipe");
  if (args.Stop != ending_none && !args.Window) Usage("--stop needs --window");
  args.Command.push_back(nullptr);
  return true;
}

// utime + stime of a process and all its threads, dead ones included, in clock ticks; -1 when
// the process is gone.
long long CpuTicks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return -1;
  // The command name in parentheses may hold spaces: count fields after its closing one.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  long long utime = 0;
  long long stime = 0;
  // Fields 3 (state) to 13 come before utime (14) and stime (15).
  for (int n = 3; n <= 15 && rest >> field; ++n) {
    if (n == 14) utime = std::atoll(field.c_str());
    if (n == 15) stime = std::atoll(field.c_str());
  }
  return utime + stime;
}

double Seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }

// Sleeps until the time point unless the child ends first; false when it ended.
bool SleepWhileAlive(pid_t pid, TClock::time_point until) {
  while (TClock::now() < until) {
    siginfo_t info{};
    // Leaves the child waitable, so that wait4 still gets its resource usage.
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid) {
      return false;
    }
    const auto step =
        std::min<TClock::duration>(until - TClock::now(), std::chrono::milliseconds(50));
    if (step > TClock::duration::zero()) std::this_thread::sleep_for(step);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  TArgs args;
  ParseArgs(argc, argv, args);

  int input[2] = {-1, -1};
  if (args.Input == stdin_pipe && ::pipe(input) != 0) {
    std::perror("pelmo_measure: pipe");
    return 2;
  }
  const auto started = TClock::now();
  const pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("pelmo_measure: fork");
    return 2;
  }
  if (pid == 0) {
    if (args.Input == stdin_pipe) {
      ::dup2(input[0], STDIN_FILENO);
      ::close(input[0]);
      ::close(input[1]);
    } else if (args.Input == stdin_null) {
      const int null = ::open("/dev/null", O_RDONLY);
      if (null >= 0) {
        ::dup2(null, STDIN_FILENO);
        ::close(null);
      }
    }
    ::execvp(args.Command[0], args.Command.data());
    std::fprintf(stderr, "pelmo_measure: cannot run %s: %s\n", args.Command[0],
                 std::strerror(errno));
    std::_Exit(127);
  }
  if (input[0] >= 0) ::close(input[0]);

  double windowCpu = -1;
  if (args.Window) {
    const auto from = started + std::chrono::duration_cast<TClock::duration>(
                                    std::chrono::duration<double>(args.WindowStart));
    const auto to = from + std::chrono::duration_cast<TClock::duration>(
                               std::chrono::duration<double>(args.WindowLength));
    if (SleepWhileAlive(pid, from)) {
      const long long before = CpuTicks(pid);
      if (SleepWhileAlive(pid, to)) {
        const long long after = CpuTicks(pid);
        if (before >= 0 && after >= 0) {
          windowCpu =
              static_cast<double>(after - before) / static_cast<double>(::sysconf(_SC_CLK_TCK));
        }
      }
    }
    if (args.Stop == ending_term) ::kill(pid, SIGTERM);
    if (args.Stop == ending_eof && input[1] >= 0) {
      ::close(input[1]);
      input[1] = -1;
    }
  }

  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) {
      std::perror("pelmo_measure: wait4");
      return 2;
    }
  }
  const double wall = std::chrono::duration<double>(TClock::now() - started).count();
  if (input[1] >= 0) ::close(input[1]);

  const int exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::FILE* out = stdout;
  if (!args.Out.empty()) {
    out = std::fopen(args.Out.c_str(), "w");
    if (out == nullptr) {
      std::perror("pelmo_measure: --out");
      return 2;
    }
  }
  const double user = Seconds(usage.ru_utime);
  const double sys = Seconds(usage.ru_stime);
  std::fprintf(out, "wall_s=%.6f\nuser_s=%.6f\nsys_s=%.6f\ncpu_s=%.6f\nmaxrss_kib=%ld\nexit=%d\n",
               wall, user, sys, user + sys, usage.ru_maxrss, exitCode);
  if (args.Window) {
    std::fprintf(out, "window_s=%.3f\n", args.WindowLength);
    if (windowCpu >= 0) {
      std::fprintf(out, "window_cpu_s=%.3f\n", windowCpu);
    } else {
      std::fprintf(out, "window_cpu_s=none\n");  // the child ended before the window closed
    }
  }
  if (out != stdout) std::fclose(out);
  return 0;
}
