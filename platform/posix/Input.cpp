#include "platform/Input.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

TInputState PollInput(int fd) {
  pollfd request{fd, POLLIN, 0};
  const int ready = ::poll(&request, 1, 0);
  if (ready == 0) return TInputState::waiting;
  if (ready < 0) {
    return errno == EINTR || errno == EAGAIN ? TInputState::waiting : TInputState::closed;
  }
  return (request.revents & POLLNVAL) != 0 ? TInputState::closed : TInputState::ready;
}

TInputState ReadInputByte(int fd, uint8_t& byte) {
  const ssize_t count = ::read(fd, &byte, 1);
  if (count == 1) return TInputState::ready;
  if (count < 0 && (errno == EINTR || errno == EAGAIN)) return TInputState::waiting;
  return TInputState::closed;
}

}  // namespace platform
