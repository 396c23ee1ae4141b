/*
 * Keeps idle connections for reuse, grouped in slots by bundle path, each slot bound to one
 * running instance of that bundle. take and give both reach their slot through slotFor, which
 * needs mutex_ held and moves connections that no longer fit into the caller's closing list.
 */
#include "platform/connection_pool.h"

#include <algorithm>
#include <utility>

namespace trvk {

ConnectionPool::Instance ConnectionPool::instanceOf(const RegisteredProcess& entry) {
  return Instance{entry.psn, entry.pid, entry.started, entry.socketPath};
}

ConnectionPool::Slot* ConnectionPool::slotFor(const RegisteredProcess& entry,
                                              std::vector<Fd>* closing) {
  // Without a bundle path there is nothing to group by, so take returns an empty Fd and give keeps
  // nothing.
  if (entry.bundlePath.empty()) return nullptr;
  auto slot = std::find_if(slots_.begin(), slots_.end(),
                           [&](const Slot& s) { return s.bundlePath == entry.bundlePath; });
  if (slot == slots_.end()) {
    if (slots_.size() >= kInstances) {
      // The pool is full, so the slot used longest ago is reused: with ticks 7, 3 and 9, the one
      // at 3.
      slot = std::min_element(slots_.begin(), slots_.end(),
                              [](const Slot& a, const Slot& b) { return a.used < b.used; });
      for (Idle& kept : slot->idle) closing->push_back(std::move(kept.fd));
      slot->idle.clear();
      slot->bundlePath = entry.bundlePath;
    } else {
      slots_.push_back(Slot{entry.bundlePath, {}, {}, 0});
      slot = slots_.end() - 1;
    }
    slot->instance = instanceOf(entry);
  } else if (!(slot->instance == instanceOf(entry))) {
    // Same bundle but another process, so the old connections are no use to it.
    for (Idle& kept : slot->idle) closing->push_back(std::move(kept.fd));
    slot->idle.clear();
    slot->instance = instanceOf(entry);
  }
  slot->used = ++tick_;
  return &*slot;
}

Fd ConnectionPool::take(const RegisteredProcess& entry, Clock::time_point now) {
  // Declared before the guard and so destroyed after it, which drops the connections once the
  // mutex is free.
  std::vector<Fd> closing;
  std::lock_guard<std::mutex> guard(mutex_);
  Slot* slot = slotFor(entry, &closing);
  if (slot == nullptr) return Fd();
  // Given back in order, so the ones idle too long are the first.
  auto fresh = std::find_if(slot->idle.begin(), slot->idle.end(),
                            [&](const Idle& kept) { return now - kept.since <= kMaxIdle; });
  for (auto stale = slot->idle.begin(); stale != fresh; ++stale)
    closing.push_back(std::move(stale->fd));
  slot->idle.erase(slot->idle.begin(), fresh);
  if (slot->idle.empty()) return Fd();
  // The newest one is at the back.
  Fd fd = std::move(slot->idle.back().fd);
  slot->idle.pop_back();
  return fd;
}

void ConnectionPool::give(const RegisteredProcess& entry, Fd connection, Clock::time_point now) {
  std::vector<Fd> closing;
  std::lock_guard<std::mutex> guard(mutex_);
  Slot* slot = slotFor(entry, &closing);
  if (slot == nullptr || slot->idle.size() >= kPerInstance) return;
  slot->idle.push_back(Idle{std::move(connection), now});
}

void ConnectionPool::drain(const RegisteredProcess& entry) {
  std::vector<Fd> closing;
  std::lock_guard<std::mutex> guard(mutex_);
  for (Slot& slot : slots_) {
    // Bypasses slotFor, so draining neither creates a slot nor renews its tick.
    if (slot.bundlePath != entry.bundlePath || !(slot.instance == instanceOf(entry))) continue;
    for (Idle& kept : slot.idle) closing.push_back(std::move(kept.fd));
    slot.idle.clear();
  }
}

std::size_t ConnectionPool::kept() const {
  std::lock_guard<std::mutex> guard(mutex_);
  std::size_t n = 0;
  for (const Slot& slot : slots_) n += slot.idle.size();
  return n;
}

}  // namespace trvk
