#include "platform/Input.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

TInputState PollInput(int fd) {
  pollfd request{fd, POLLIN, 0};
  const int ready = ::poll(&request, 1, 0);
  if (ready == 0) return input_waiting;
  if (ready < 0) {
    return errno == EINTR || errno == EAGAIN ? input_waiting : input_closed;
  }
  return (request.revents & POLLNVAL) != 0 ? input_closed : input_ready;
}

TInputState ReadInputByte(int fd, uint8_t& byte) {
  const ssize_t count = ::read(fd, &byte, 1);
  if (count == 1) return input_ready;
  if (count < 0 && (errno == EINTR || errno == EAGAIN)) return input_waiting;
  return input_closed;
}

}  // namespace platform
