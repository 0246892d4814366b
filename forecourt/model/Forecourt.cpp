/*
 * Wires the station's parts to one clock and one report channel, carries on a saved state if there
 * is one, and drives time. In a step the clock moves first, so pumps and then radio links work
 * with the new time.
 */
#include "Forecourt.h"

namespace pomra::server {

Forecourt::Forecourt(Station station, double startDT, uint32_t seed, EventSink events, LogSink log,
                     const SavedStation* saved)
    : station_(std::move(station)),
      clock_(startDT),
      reports_(clock_, std::move(events), std::move(log)),
      tanks_(station_.tanks, reports_),
      cardReads_(clock_, reports_),
      deliveries_(reports_),
      pumps_(station_.pumps, clock_, reports_, tanks_, deliveries_),
      radio_(seed, pumps_, reports_),
      load_(clock_, reports_, pumps_, tanks_, cardReads_) {
  if (saved) {
    pumps_.restoreHoses(saved->hoses);
    tanks_.restore(saved->tankVolumes);
    pumps_.restoreDeliveries(saved->deliveries, saved->nextDeliveryId);
    // The callback turns a saved pump number into its index in this station and fails when the
    // station has no such pump.
    cardReads_.restore(*saved, [this](int32_t number) { return pumps_.savedIndexOf(number); });
  }
  // Comes after the restore, so that it sees the saved volumes.
  tanks_.markLowOnStart();
}

void Forecourt::setDateTime(double dateTime) {
  clock_.setDateTime(dateTime);
  reports_.emit(event::ClockMoved{});
  serverEvent(2, "Relógio do controlador ajustado");
}

// ModelClock caps the move: a call with 250 ms advances 100 ms.
void Forecourt::step(int64_t milliseconds) {
  clock_.step(milliseconds);
  reports_.emit(event::ClockMoved{});
  pumps_.step();
  radio_.step(clock_.nowMs());
}

const GradeConfig& Forecourt::gradeById(int32_t id) const {
  for (const auto& g : station_.grades)
    if (g.id == id) return g;
  refuse(Result::NotFound, "no grade with ID " + std::to_string(id));
}

const GradeConfig& Forecourt::gradeOfTank(const Tank& tank) const {
  for (const auto& g : station_.grades)
    if (g.number == tank.cfg.gradeNumber) return g;
  return station_.grades.front();  // the station file is checked: never reached
}

}  // namespace pomra::server
