#include "Traffic.h"

#include <algorithm>

#include "Forecourt.h"

namespace pomra::server {
namespace {

struct KnownCard {
  int16_t type;
  int32_t number;
  const char* name;
  int64_t tag;
};

// The cards that regular customers and attendants carry.
constexpr KnownCard kCards[] = {
    {CardType::Attendant, 1, "ANA PAULA", 0x00A1B2C3D401},
    {CardType::Attendant, 2, "CARLOS SOUZA", 0x00A1B2C3D402},
    {CardType::Client, 11, "TRANSPORTADORA RIO VERDE", 0x00C0FFEE0011},
    {CardType::Client, 12, "JOAO PEREIRA", 0x00C0FFEE0012},
    {CardType::Client, 13, "MARIA DAS GRACAS", 0x00C0FFEE0013},
    {CardType::BlockedAttendant, 3, "PEDRO LIMA", 0x00A1B2C3D403},
    {CardType::WrongShiftAttendant, 4, "LUCIA MENDES", 0x00A1B2C3D404},
    {CardType::BlockedClient, 14, "FROTA EXPRESSA", 0x00C0FFEE0014},
    {CardType::UnknownTag, 0, "", 0x00DEADBEEF99},
};

constexpr int64_t kStepMs = Forecourt::kStepMs;

const Forecourt::Pump& pumpAt(const Forecourt& forecourt, int32_t index) {
  return forecourt.pumps()[static_cast<size_t>(index)];
}

}  // namespace

Traffic::Traffic(double customersPerMinute, uint32_t seed) : rng_(seed) { setRate(customersPerMinute); }

void Traffic::setRate(double customersPerMinute) {
  const double perStep = std::clamp(customersPerMinute * kStepMs / 60000.0, 0.0, 1.0);
  arrivalThreshold_ = static_cast<uint32_t>(perStep * 4294967295.0);
}

void Traffic::step(Forecourt& forecourt, int64_t nowMs) {
  if (rng_() < arrivalThreshold_) arrive(forecourt, nowMs);
  for (size_t i = 0; i < customers_.size();) {
    if (act(forecourt, customers_[i], nowMs)) {
      ++i;
    } else {
      const Phase left = customers_[i].phase;
      if (left != Phase::Fuelling && left != Phase::HangingUp) ++counts_.leftWithoutFuel;
      customers_.erase(customers_.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
}

void Traffic::arrive(Forecourt& forecourt, int64_t nowMs) {
  std::vector<int32_t> free;
  for (int32_t i = 0; i < forecourt.pumpCount(); ++i) {
    const bool busy = std::any_of(customers_.begin(), customers_.end(), [i](const Customer& c) { return c.pumpIndex == i; });
    if (!busy && pumpAt(forecourt, i).online && pumpAt(forecourt, i).state == PumpState::Idle && !forecourt.pumpStackFull(i))
      free.push_back(i);
  }
  const uint32_t draw = rng_();  // drawn even when every pump is busy, so that the sequence does not depend on it
  ++counts_.arrived;
  if (free.empty()) {  // every pump is taken, off line or has a full stack: the customer drives on
    ++counts_.leftWithoutFuel;
    return;
  }
  Customer c;
  c.pumpIndex = free[draw % free.size()];
  c.pumpOutages = pumpAt(forecourt, c.pumpIndex).outages;
  c.hoseNumber = static_cast<int32_t>(below(static_cast<uint32_t>(pumpAt(forecourt, c.pumpIndex).hoses.size()))) + 1;
  c.wants = 5000 + static_cast<Millilitres>(below(55000));  // 5 to 60 litres
  const uint32_t kind = below(100);
  if (kind < 25) {
    const KnownCard& card = kCards[below(sizeof kCards / sizeof kCards[0])];
    c.tag = card.tag;
    c.cardType = card.type;
    try {
      forecourt.readCard(pumpAt(forecourt, c.pumpIndex).cfg.number, card.type, card.tag, card.name, card.number);
    } catch (const Refusal&) {
      ++counts_.leftWithoutFuel;  // the controller stores no more reads: the customer drives off
      return;
    }
    c.phase = Phase::ShowingCard;
    c.dueMs = nowMs + 2000;
  } else {
    if (kind < 45) {
      c.presetType = LimitType::Money;
      c.presetValue = 20.0 + 10.0 * below(19);  // R$ 20 to 200
    } else if (kind < 55) {
      c.presetType = LimitType::Volume;
      c.presetValue = 10.0 + 5.0 * below(9);  // 10 to 50 litres
    }
    c.phase = Phase::WaitingToLift;
    c.dueMs = nowMs + 1000;
  }
  customers_.push_back(c);
}

bool Traffic::act(Forecourt& forecourt, Customer& c, int64_t nowMs) {
  const int32_t pump = c.pumpIndex;
  // A pump that stopped responding has sent its customer away, even when it came back
  // before the customer's next move: what is at the pump now is somebody else's.
  if (!pumpAt(forecourt, pump).online || pumpAt(forecourt, pump).outages != c.pumpOutages) return false;
  const int16_t state = pumpAt(forecourt, pump).state;
  const int32_t number = pumpAt(forecourt, pump).cfg.number;
  auto nozzleUp = [&] { return pumpAt(forecourt, pump).liftedHose != 0; };
  auto hangUp = [&] {
    if (nozzleUp()) forecourt.hangNozzle(number);
  };
  try {
    switch (c.phase) {
      case Phase::ShowingCard:
      case Phase::WaitingToLift:
        if (nowMs < c.dueMs) return true;
        if (nozzleUp()) return false;  // somebody else took the pump
        forecourt.liftNozzle(number, c.hoseNumber);
        c.phase = Phase::WaitingForAuthorisation;
        c.dueMs = nowMs + kServerAuthoriseAfterMs;
        c.giveUpMs = nowMs + 3 * kServerAuthoriseAfterMs;
        return true;
      case Phase::WaitingForAuthorisation:
        if (state == PumpState::Starting || state == PumpState::Delivering || state == PumpState::Finishing) {
          c.phase = Phase::Fuelling;
          return true;
        }
        if (!nozzleUp()) return false;
        if (nowMs >= c.giveUpMs) {
          hangUp();
          return false;
        }
        if (nowMs >= c.dueMs && !c.serverAuthorised &&
            (state == PumpState::Call || state == PumpState::WaitingAuthorisation)) {
          // Nobody authorised the customer: the server does it itself.
          c.serverAuthorised = true;
          const int32_t id = pumpAt(forecourt, pump).cfg.id;
          forecourt.note("traffic: nobody authorised the customer at pump " + std::to_string(number) +
                         "; the server does");
          try {
            if (c.tag) {
              forecourt.tagAuthorise(id, c.tag, LimitType::None, 0.0, 255, 1, -1);
            } else if (c.presetType) {
              forecourt.loadPreset(id, c.presetType, c.presetValue, static_cast<int16_t>(1 << (c.hoseNumber - 1)), 1, -1);
            } else {
              forecourt.authorise(id, -1);
            }
          } catch (const Refusal& e) {
            forecourt.note("traffic: the customer at pump " + std::to_string(number) + " drives off: " + e.message);
            hangUp();  // a refused card or a full stack
            return false;
          }
        }
        return true;
      case Phase::Fuelling:
        // A pump stopped at its STOP button or given up on for want of flow serves no more: hang up.
        if (state == PumpState::Finished || state == PumpState::WaitingAuthorisation || state == PumpState::Call ||
            state == PumpState::Stopped || state == PumpState::TimeLimitExceeded) {
          c.phase = Phase::HangingUp;
          c.dueMs = nowMs + 1000 + below(2000);
          return true;
        }
        if ((state == PumpState::Delivering || state == PumpState::Finishing) && !c.presetType &&
            forecourt.pumpCurrentVolume(pump) >= c.wants) {
          hangUp();
          return false;
        }
        return nozzleUp();
      case Phase::HangingUp:
        if (nowMs < c.dueMs) return true;
        hangUp();
        return false;
    }
  } catch (const Refusal&) {
    return false;  // the pump changed under the customer (a script took it over)
  }
  return false;
}

}  // namespace pomra::server
