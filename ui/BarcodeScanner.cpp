// See BarcodeScanner.h. Codes that arrive together stay apart: the lines are
// cut at each CR or LF before a number is read, never run together.
#include "ui/BarcodeScanner.h"

#include <poll.h>

#include <QSocketNotifier>
#include <charconv>

#include "laps/NetMessages.h"

namespace ui {
namespace {

// After a read that found nothing: whether the line is gone (hung up, or
// readable yet empty), as opposed to a wake-up with nothing behind it.
bool LineGone(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  return (p.revents & (POLLHUP | POLLERR | POLLNVAL | POLLIN)) != 0;
}

}  // namespace

const platform::SerialSettings TBarcodeScanner::kLine{9600, 'N', 8, 1};

int32_t ScannedTransponder(std::string_view line) {
  if (!line.empty() && line.front() == '+') line.remove_prefix(1);
  int32_t value = 0;
  const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), value);
  if (line.empty() || error != std::errc() || end != line.data() + line.size()) return 0;
  return value;
}

std::vector<int32_t> TScannerLines::Feed(std::string_view bytes) {
  std::vector<int32_t> codes;
  for (const char c : bytes) {
    if (c == '\r' || c == '\n') {
      if (!dropping_ && !line_.empty()) codes.push_back(ScannedTransponder(line_));
      line_.clear();
      dropping_ = false;
    } else if (!dropping_) {
      line_ += c;
      if (line_.size() > kMaxLine) {
        line_.clear();
        dropping_ = true;
      }
    }
  }
  return codes;
}

TBarcodeScanner::TBarcodeScanner(const platform::SettingsSource* settings, QObject* parent)
    : QObject(parent), port_(settings) {}

TBarcodeScanner::~TBarcodeScanner() { Close(); }

void TBarcodeScanner::SetPort(int number) {
  Close();
  number_ = number;
}

int TBarcodeScanner::Open() {
  Close();
  const int result = port_.Open(platform::PortRef::Number(number_), kLine);
  if (result != platform::SerialPort::kOk || !port_.IsOpen()) return result;
  notifier_ = std::make_unique<QSocketNotifier>(port_.Fd(), QSocketNotifier::Read);
  connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { COM_scannerRxFlag(); });
  return result;
}

void TBarcodeScanner::Close() {
  notifier_.reset();  // before the descriptor it watches goes
  port_.Close();
  lines_ = TScannerLines();
}

bool TBarcodeScanner::Listening() const { return notifier_ != nullptr && notifier_->isEnabled(); }

void TBarcodeScanner::COM_scannerRxFlag() {
  ++notifications_;
  if (!port_.IsOpen()) return;
  std::string bytes;
  char buffer[256];
  for (size_t got; (got = port_.Read(buffer, sizeof buffer)) > 0;) bytes.append(buffer, got);
  if (bytes.empty()) {
    // A line that hung up stays readable for ever: watching it longer would
    // keep waking this thread.
    if (notifier_ && LineGone(port_.Fd())) notifier_->setEnabled(false);
    return;
  }
  for (const int32_t code : lines_.Feed(bytes))
    if (printTarget_ != nullptr) printTarget_->Post(laps::WM_PRINTTRANSPONDER, 1, code);
}

}  // namespace ui
