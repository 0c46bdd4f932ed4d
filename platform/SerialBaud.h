// Line speed through termios2, which sets any baud (BOTHER) and reads the
// speed back as a number. Kept apart because <asm/termbits.h> clashes with
// <termios.h>; only SerialPort.cpp uses it.
#pragma once

namespace platform::serial_baud {

// Sets input and output speed to `baud`; false when the device refuses.
bool SetAnyBaud(int fd, int baud);
// The output speed in baud, or -1 when it cannot be read.
int ReadBaud(int fd);

}  // namespace platform::serial_baud
