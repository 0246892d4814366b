/*
 * Produces a batch of mixed events by cycling through eight kinds, one per index, while the pump
 * and tank they name move on after each round of eight. Most events go straight to the reports;
 * the card reads pass through the store and take up room there.
 */
#include "LoadGenerator.h"

#include <optional>

#include "pomra_codes.h"

namespace pomra::server {

std::string LoadGenerator::emit(int32_t count) {
  constexpr int kKinds = 8;
  // Counts the indices that reach case 6: for 15 events, 15 / 8 gives 1 and the remainder 7 adds
  // one more, for indices 6 and 14. Checking the room first means a refused batch emits nothing.
  const size_t reads = static_cast<size_t>(count / kKinds + (count % kKinds > 6 ? 1 : 0));
  if (cardReads_.all().size() + reads > CardReads::kMaxReads)
    refuse(Result::CallRefused,
           "the batch's card reads would pass the " + std::to_string(CardReads::kMaxReads) + " stored");
  const auto& pumps = pumps_.all();
  for (int32_t i = 0; i < count; ++i) {
    const auto pi = static_cast<int32_t>((i / kKinds) % static_cast<int32_t>(pumps.size()));
    const Pumps::Pump& pump = pumps[pi];
    switch (i % kKinds) {
      case 0:
        reports_.emit(event::PumpChanged{pi});
        break;
      case 1:
        reports_.emit(event::TankChanged{static_cast<int32_t>(static_cast<std::size_t>(i / kKinds) % tanks_.all().size())});
        break;
      case 2:
        reports_.emit(event::ZigBeeStatus{pump.cfg.portId, pump.cfg.slotZigBeeId, 250, -45, 1800});
        break;
      case 3:
        // Load, not an alarm: it leaves no line in the server's log.
        reports_.emit(event::LogEntry{reports_.nextLogEventId(), 1, pump.cfg.id, pump.cfg.number, pump.cfg.name, 1, 9,
                                      "Evento de carga", clock_.now(), std::nullopt});
        break;
      case 4:
        reports_.emit(event::ClientNotice{0, 9, "Evento de carga"});
        break;
      case 5:
        reports_.emit(event::DeliveryCleared{0, 0, clock_.now()});
        break;
      case 6:
        // Adding the index gives each read of a batch its own tag.
        cardReads_.read(pi, CardType::UnknownTag, 0x00E2000017221101LL + i, "", 0);
        break;
      default:
        reports_.emit(event::ServerNotice{102, "Evento de carga"});
        break;
    }
  }
  const std::string marker = "EmitEvents " + std::to_string(++batches_);
  reports_.emit(event::ServerNotice{101, marker});
  return marker;
}

}  // namespace pomra::server
