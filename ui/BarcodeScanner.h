// The barcode scanner on a serial port: each scanned code is a line of
// decimal digits ended by CR (a LF may follow); each code asks the print
// window, by a posted WM_PRINTTRANSPONDER (WParam 1, LParam the transponder,
// 0 when the scanned text is not a number), to print that transponder's laps.
//
// Invariants:
// - The port is read on the window thread from a socket notifier on its
//   descriptor; a notification that reads nothing (the line hung up)
//   switches the notifier off, so the thread never spins on a dead line. The
//   scanner then stays silent until the port is opened again.
// - Every CR or LF ends a line; a non-empty line posts exactly one message,
//   in scan order; an unfinished tail waits for the next read. A line longer
//   than `kMaxLine` bytes is dropped up to its end.
// - Nothing is ever written to the scanner.
#pragma once

#include <QObject>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/MessageTarget.h"
#include "platform/SerialPort.h"

class QSocketNotifier;

namespace ui {

// A scanned line as a transponder: decimal, an optional sign, leading zeros
// allowed, no blanks, within 32 bits; 0 for anything else.
int32_t ScannedTransponder(std::string_view line);

// Splits the scanner's bytes into codes.
class TScannerLines {
 public:
  static constexpr size_t kMaxLine = 64;
  // The codes of the lines `bytes` completed, in order.
  std::vector<int32_t> Feed(std::string_view bytes);

 private:
  std::string line_;
  bool dropping_ = false;  // inside a line that grew past kMaxLine
};

class TBarcodeScanner : public QObject {
 public:
  // The line the scanner speaks: 9600 baud, 8 data bits, no parity, 1 stop bit.
  static const platform::SerialSettings kLine;

  // `settings` map port numbers to devices (comDevice<n>).
  explicit TBarcodeScanner(const platform::SettingsSource* settings, QObject* parent = nullptr);
  ~TBarcodeScanner() override;

  // Where the codes go (the print window's target); null posts nothing.
  void SetPrintTarget(platform::MessageTarget* target) { printTarget_ = target; }

  // The port number ("comScanner"; 0 = no scanner). Setting it closes the port.
  int Port() const { return number_; }
  void SetPort(int number);
  // Opens the port set; a number of 0 opens nothing. Returns the port's
  // open result (kOk also for 0); a failure leaves the scanner closed.
  int Open();
  void Close();
  bool IsOpen() const { return port_.IsOpen(); }
  // Whether the port is watched (false after a hang-up).
  bool Listening() const;
  // How many times the read handler ran (tests).
  size_t Notifications() const { return notifications_; }

  // The handler: reads every waiting byte and posts the codes it completes.
  void COM_scannerRxFlag();

 private:
  platform::SerialPort port_;
  std::unique_ptr<QSocketNotifier> notifier_;
  TScannerLines lines_;
  platform::MessageTarget* printTarget_ = nullptr;
  int number_ = 0;
  size_t notifications_ = 0;
};

}  // namespace ui
