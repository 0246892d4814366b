/*
 * Two queues are released from the front as commits become durable: asked() raises the number new
 * records wait for, committed() raises the mark both queues are measured against, and fail()
 * empties both for good.
 */
#include "Outbox.h"

#include <algorithm>
#include <utility>

namespace pomra::server {

void Outbox::asked(Commit commit) { asked_ = std::max(asked_, commit); }

void Outbox::record(int16_t type, std::string_view body, std::optional<int32_t> except) {
  if (failure_) return;
  if (asked_ <= durable_) return sessions_.fanOut(type, body, except);
  // With asked_ 5 and durable_ 3 the record is held under 5: committed(4) leaves it, committed(5)
  // sends it.
  records_.push_back({asked_, sessions_.generation(), type, std::string(body), except});
}

void Outbox::reply(Commit commit, Send send) {
  // Checked before the failure, so a reply whose commit is already durable still succeeds after a
  // later one fails.
  if (commit <= durable_) return send(std::nullopt);
  if (failure_) return send(failure_);
  replies_.push_back({commit, std::move(send)});
}

bool Outbox::committed(Commit commit) {
  if (failure_) return false;
  durable_ = std::max(durable_, commit);
  bool records = false;
  while (!records_.empty() && records_.front().commit <= durable_) {
    const HeldRecord& r = records_.front();
    sessions_.fanOut(r.type, r.body, r.except, r.logons);
    records_.pop_front();
    records = true;
  }
  // A reply's sender may call in again (a control line answered, another line served): each
  // is taken off before it runs.
  while (!replies_.empty() && replies_.front().commit <= durable_) {
    const Send send = std::move(replies_.front().send);
    replies_.pop_front();
    send(std::nullopt);
  }
  return records;
}

void Outbox::fail(const std::string& why) {
  if (failure_) return;
  // Set before the senders run, so a reply() made from one is not queued again.
  failure_ = why;
  records_.clear();
  while (!replies_.empty()) {
    const Send send = std::move(replies_.front().send);
    replies_.pop_front();
    send(failure_);
  }
}

}  // namespace pomra::server
