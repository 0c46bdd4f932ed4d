// Test helpers for the text readers; see TextReaderHarness.h.
#include <chrono>
#include <cstdio>

#include "TextReaderHarness.h"

namespace textreaders_test {

RecordingWindow::RecordingWindow() {
  loop_.Start([this](uint32_t msg, platform::WParam w, platform::LParam l) {
    // Other messages and kinds above dmkClock are skipped before l is read as a record pointer.
    if (msg != decoders::WM_DECODER || w > decoders::dmkClock) return;
    Recorded r{static_cast<uint32_t>(w), *reinterpret_cast<const decoders::TDecoderRecord*>(l)};
    // The hook is copied under the lock but called after it is released. A hook that calls All,
    // Count or OnMessage would otherwise lock mutex_ a second time on the same thread and hang.
    std::function<void(const Recorded&)> hook;
    {
      std::lock_guard<std::mutex> g(mutex_);
      messages_.push_back(r);
      hook = hook_;
    }
    changed_.notify_all();
    if (hook) hook(r);
  });
}

RecordingWindow::~RecordingWindow() {
  // loop_ is declared first and so destroyed last. Without this stop its thread could still run
  // the callback after mutex_ and messages_ are gone.
  loop_.Stop();
}

std::vector<Recorded> RecordingWindow::All() const {
  std::lock_guard<std::mutex> g(mutex_);
  return messages_;
}

std::vector<decoders::TDecoderRecord> RecordingWindow::Of(uint32_t kind) const {
  std::lock_guard<std::mutex> g(mutex_);
  std::vector<decoders::TDecoderRecord> out;
  for (const Recorded& r : messages_)
    if (r.kind == kind) out.push_back(r.record);
  return out;
}

size_t RecordingWindow::Count(uint32_t kind) const {
  return Of(kind).size();
}

bool RecordingWindow::WaitFor(uint32_t kind, size_t n, int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    // Counted here rather than through Count, which would lock the mutex already held.
    size_t count = 0;
    for (const Recorded& r : messages_) count += r.kind == kind;
    return count >= n;
  });
}

bool RecordingWindow::WaitUntil(const std::function<bool(const std::vector<Recorded>&)>& pred,
                                int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  // pred runs with mutex_ held, so it must use the list it is given and not call back into the
  // window.
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [&] { return pred(messages_); });
}

bool RecordingWindow::WaitForNoise(int32_t noise, int timeoutMs) {
  return WaitUntil(
      [noise](const std::vector<Recorded>& all) {
        for (const Recorded& r : all)
          if (r.kind == decoders::dmkStatus && r.record.noise == noise) return true;
        return false;
      },
      timeoutMs);
}

void RecordingWindow::OnMessage(std::function<void(const Recorded&)> hook) {
  std::lock_guard<std::mutex> g(mutex_);
  hook_ = std::move(hook);
}

uint16_t OracleCrc(const std::string& text) {
  // The last two bytes are only XORed in, so shorter texts have no defined result and give 0. For
  // "AB" the loop does not run and the result is 0x1D0F ^ 0x4142 = 0x5C4D.
  if (text.size() < 2) return 0;
  uint16_t crc = 0x1D0F;
  for (size_t i = 0; i < text.size() - 2; ++i) {
    crc ^= static_cast<uint16_t>(static_cast<uint8_t>(text[i]) << 8);
    for (int k = 0; k < 8; ++k)
      crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  const auto last2 = static_cast<uint16_t>(static_cast<uint8_t>(text[text.size() - 2]) << 8 |
                                           static_cast<uint8_t>(text[text.size() - 1]));
  return crc ^ last2;
}

std::string FrameAMBrc(const std::string& covered) {
  char hex[8];
  // Without leading zeros: a CRC of 0x00A3 is written as A3.
  std::snprintf(hex, sizeof hex, "%X", OracleCrc(covered));
  return "\x01" + covered + "x" + hex + "\r\n";
}

std::string AMBrcCommand(int decoderId, const std::string& text) {
  const std::string body = "?;" + std::to_string(decoderId) + ";0;" + text + ";";
  char hex[8];
  std::snprintf(hex, sizeof hex, "%X", OracleCrc(body));
  return "\x01" + body + "x" + hex + "\r\n";
}

std::vector<std::string> ReadLines(platform::PseudoTerminal& pty, size_t n, int timeoutMs) {
  std::vector<std::string> lines;
  std::string pending;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (lines.size() < n && std::chrono::steady_clock::now() < deadline) {
    // A read may end inside a line, so the rest stays in pending for the next one. One read can
    // also bring several lines, so more than n may be returned.
    pending += pty.Read(65536, 50);
    for (size_t end; (end = pending.find("\r\n")) != std::string::npos;) {
      lines.push_back(pending.substr(0, end + 2));
      pending.erase(0, end + 2);
    }
  }
  if (!pending.empty()) lines.push_back(pending);  // a torn line shows in the failure
  return lines;
}

std::string TimeText(const decoders::TDecoderRecord& r) {
  char text[32];
  std::snprintf(text, sizeof text, "%u:%02u:%02u.%03u", r.hours, r.minutes, r.seconds,
                r.milliseconds);
  return text;
}

}  // namespace textreaders_test
