// The controller's clock: the model's milliseconds since it started, and the
// controller's date-time they stand for, which a client may set.
#pragma once

#include <algorithm>
#include <cstdint>

namespace pomra::server {

class ModelClock {
 public:
  // The model moves in steps of at most this much.
  static constexpr int64_t kStepMs = 100;
  static constexpr double kMsPerDay = 86400000.0;

  // startDT: the controller's date-time at clock 0 (an OLE Automation date).
  explicit ModelClock(double startDT) : startDT_(startDT) {}

  int64_t nowMs() const { return nowMs_; }
  double startDT() const { return startDT_; }
  // The controller's date-time.
  double now() const { return startDT_ + offsetDays_ + static_cast<double>(nowMs_) / kMsPerDay; }
  // The date-time moves; the model's milliseconds go on as they were.
  void setDateTime(double dateTime) { offsetDays_ = dateTime - startDT_ - static_cast<double>(nowMs_) / kMsPerDay; }
  void step(int64_t milliseconds) { nowMs_ += std::min(milliseconds, kStepMs); }

 private:
  double startDT_;
  int64_t nowMs_ = 0;
  double offsetDays_ = 0;
};

}  // namespace pomra::server
