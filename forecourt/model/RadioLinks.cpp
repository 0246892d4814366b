/*
 * Once a minute of the clock passed to step, gathers the pumps' distinct radio devices and emits
 * one status event for each, with figures drawn from a seeded generator.
 */
#include "RadioLinks.h"

#include <algorithm>
#include <vector>

namespace pomra::server {
namespace {

constexpr int64_t kPeriodMs = 60000;

}  // namespace

RadioLinks::RadioLinks(uint32_t seed, const Pumps& pumps, Reports& reports)
    : pumps_(pumps), reports_(reports), nextReportMs_(kPeriodMs), noise_(seed * 2654435761u + 1) {}

void RadioLinks::step(int64_t nowMs) {
  if (nowMs < nextReportMs_) return;
  // Adding the period instead of restarting from nowMs keeps the schedule fixed: a first call at
  // 180000 leaves three reports due, one per step.
  nextReportMs_ += kPeriodMs;
  report();
}

void RadioLinks::report() {
  // One status report per radio device.
  std::vector<int32_t> devices;
  for (const auto& p : pumps_.all())
    if (p.cfg.slotZigBeeId && std::find(devices.begin(), devices.end(), p.cfg.slotZigBeeId) == devices.end())
      devices.push_back(p.cfg.slotZigBeeId);
  for (int32_t device : devices) {
    noise_ = noise_ * 6364136223846793005ull + 1442695040888963407ull;
    // The top five bits are the best mixed in this kind of generator; the first figure thus runs
    // from 255 down to 193.
    const auto noise = static_cast<int32_t>(noise_ >> 59);  // 0..31
    int32_t port = 0;
    for (const auto& p : pumps_.all())
      if (p.cfg.slotZigBeeId == device) port = p.cfg.portId;
    reports_.emit(event::ZigBeeStatus{port, device, static_cast<int16_t>(255 - noise * 2),
                                      static_cast<int16_t>(-42 - noise), static_cast<int16_t>(1800 + noise)});
  }
}

}  // namespace pomra::server
