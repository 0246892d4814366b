/*
 * Keeps the list of pending faults and uses them up as replies and events meet them. Reply faults
 * are spent when asked about: take() and takeDelay() find the first match in order of adding and
 * count one use at once. Event faults take two steps, since one event goes to several clients:
 * dropsEvent() marks the fault for each client asked about, then eventFannedOut() must run once to
 * count the use. Additions, uses that lower a count and clearing end in changed_().
 */
#include "Faults.h"

#include <utility>

#include "Types.h"

namespace pomra::server {

namespace {
// state() indexes this array by the numeric value of Kind, so the order here must follow the enum.
constexpr const char* kNames[] = {"DelayReplies",  "DropReplies",   "RefuseCalls",
                                  "MalformedLine", "OversizedLine", "DropEvents"};
}  // namespace

void Faults::add(Kind kind, std::optional<int32_t> client, int64_t count, int64_t milliseconds,
                 std::optional<int16_t> eventType) {
  if (pending_.size() >= kMax)
    refuse(Result::CallRefused, std::to_string(kMax) + " faults are pending already; clear them first");
  pending_.push_back({kind, client, count, milliseconds, eventType});
  changed_();
}

void Faults::clear() {
  pending_.clear();
  changed_();
}

// A fault without a client matches anyone. A caller with no logon (nullopt) matches just those
// faults, because an empty optional never equals a filled one.
std::vector<Faults::Fault>::iterator Faults::find(Kind kind, std::optional<int32_t> client) {
  for (auto it = pending_.begin(); it != pending_.end(); ++it)
    if (it->kind == kind && (!it->client || it->client == client)) return it;
  return pending_.end();
}

// The iterator may be erased here, so callers must not touch it afterwards.
void Faults::use(std::vector<Fault>::iterator it) {
  if (it->remaining == 0) return;  // until cleared
  if (--it->remaining == 0) pending_.erase(it);
  changed_();
}

bool Faults::take(Kind kind, std::optional<int32_t> client) {
  const auto it = find(kind, client);
  if (it == pending_.end()) return false;
  use(it);
  return true;
}

int64_t Faults::takeDelay(std::optional<int32_t> client) {
  const auto it = find(Kind::DelayReplies, client);
  if (it == pending_.end()) return 0;
  // Copied before use(), which erases the fault when this was its last use.
  const int64_t ms = it->milliseconds;
  use(it);
  return ms;
}

bool Faults::dropsEvent(int32_t client, int16_t type) {
  for (auto& f : pending_)
    if (f.kind == Kind::DropEvents && (!f.client || f.client == client) && (!f.eventType || f.eventType == type)) {
      f.dropped = true;
      return true;
    }
  return false;
}

void Faults::eventFannedOut() {
  bool used = false;
  for (auto it = pending_.begin(); it != pending_.end();) {
    // The exchange comes first so that the mark is reset for unlimited faults too; left set, it
    // would count for the next event. A fault with 2 remaining goes to 1 after one dropped event,
    // and is erased after the second.
    if (!std::exchange(it->dropped, false) || it->remaining == 0) {
      ++it;
      continue;
    }
    used = true;
    it = --it->remaining == 0 ? pending_.erase(it) : it + 1;
  }
  if (used) changed_();
}

std::string Faults::oversizedLine() const {
  // The padding alone is 16 bytes over the limit, so the line is too long whatever its wrapping.
  // It carries its own newline.
  return std::string(R"({"jsonrpc":"2.0","method":"Event","params":{"Padding":")") +
         std::string(maxLineBytes_ + 16, 'x') + "\"}}\n";
}

nlohmann::json Faults::state() const {
  nlohmann::json pending = nlohmann::json::array();
  for (const auto& f : pending_)
    pending.push_back({{"Kind", kNames[static_cast<int>(f.kind)]},
                       {"Client", f.client ? nlohmann::json(*f.client) : nlohmann::json(nullptr)},
                       {"Remaining", f.remaining},
                       {"Milliseconds", f.milliseconds},
                       {"Event", f.eventType ? nlohmann::json(*f.eventType) : nlohmann::json(nullptr)}});
  return pending;
}

}  // namespace pomra::server
