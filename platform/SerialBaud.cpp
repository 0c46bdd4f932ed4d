// termios2 speed access; see SerialBaud.h. This file must not include
// <termios.h>: the kernel's termbits header defines the same names.
#include "platform/SerialBaud.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace platform::serial_baud {

bool SetAnyBaud(int fd, int baud) {
  termios2 t{};
  if (ioctl(fd, TCGETS2, &t) != 0) return false;
  t.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
  t.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
  t.c_ispeed = static_cast<speed_t>(baud);
  t.c_ospeed = static_cast<speed_t>(baud);
  return ioctl(fd, TCSETS2, &t) == 0;
}

int ReadBaud(int fd) {
  termios2 t{};
  if (ioctl(fd, TCGETS2, &t) != 0) return -1;
  return static_cast<int>(t.c_ospeed);
}

}  // namespace platform::serial_baud
