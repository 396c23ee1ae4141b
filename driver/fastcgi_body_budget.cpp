/*
 * Counts body bytes under one mutex and queues the asks that cannot be granted. Queuing an ask,
 * giving bytes back and ending an overdraft run the same loop, which grants from the front. A
 * grant is charged to held_ there and then, so collect only reports its size. The private helpers
 * take no lock themselves: their callers hold mutex_.
 */
#include "driver/fastcgi_body_budget.h"

#include <algorithm>

namespace trvk {

bool FastCgiBodyBudget::fits(std::size_t bytes) const {
  // An overdraft can push held_ above limit_; the min then leaves 0 free instead of letting the
  // unsigned subtraction wrap.
  return held_ == 0 || bytes <= limit_ - std::min(limit_, held_);
}

void FastCgiBodyBudget::hold(std::size_t bytes) {
  held_ += bytes;
  peak_ = std::max(peak_, held_);
}

bool FastCgiBodyBudget::take(Body body, std::size_t holding, std::size_t bytes,
                             std::vector<Body>* resumed) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (body == overdraft_ || (waiters_.empty() && fits(bytes))) {
    hold(bytes);
    return true;
  }
  waiters_.push_back({body, holding, bytes});
  waitingHeld_ += holding;
  // body may have been the last one holding bytes that did not wait: then
  // the queue's first goes on past the budget, which may be body itself.
  const std::size_t before = resumed->size();
  grantWaiters(resumed);
  const auto own = std::find(resumed->begin() + std::ptrdiff_t(before), resumed->end(), body);
  if (own == resumed->end()) return false;
  // Granted at once: body goes on, and its grant is no hand-back.
  resumed->erase(own);
  grants_.erase(std::find_if(grants_.begin(), grants_.end(),
                             [body](const Grant& g) { return g.body == body; }));
  return true;
}

void FastCgiBodyBudget::holdAnyway(std::size_t bytes) {
  std::lock_guard<std::mutex> guard(mutex_);
  hold(bytes);
}

void FastCgiBodyBudget::give(Body body, std::size_t bytes, std::vector<Body>* resumed) {
  std::lock_guard<std::mutex> guard(mutex_);
  held_ -= std::min(held_, bytes);
  if (body != nullptr && body == overdraft_) overdraft_ = nullptr;
  grantWaiters(resumed);
}

void FastCgiBodyBudget::finish(Body body, std::vector<Body>* resumed) {
  std::lock_guard<std::mutex> guard(mutex_);
  // Only the mark goes: the bytes stay in held_ until give.
  if (body != overdraft_) return;
  overdraft_ = nullptr;
  grantWaiters(resumed);
}

std::size_t FastCgiBodyBudget::collect(Body body) {
  std::lock_guard<std::mutex> guard(mutex_);
  const auto grant =
      std::find_if(grants_.begin(), grants_.end(), [body](const Grant& g) { return g.body == body; });
  if (grant == grants_.end()) return 0;
  const std::size_t bytes = grant->bytes;
  grants_.erase(grant);
  return bytes;
}

std::size_t FastCgiBodyBudget::held() {
  std::lock_guard<std::mutex> guard(mutex_);
  return held_;
}

std::size_t FastCgiBodyBudget::peak() {
  std::lock_guard<std::mutex> guard(mutex_);
  return peak_;
}

void FastCgiBodyBudget::grantWaiters(std::vector<Body>* resumed) {
  while (!waiters_.empty()) {
    const Waiter front = waiters_.front();
    // With a limit of 1024 KiB, two bodies holding 512 each and both asking for 512 more make
    // held_ and waitingHeld_ 1024, so the first is forced. Then held_ is 1536 and waitingHeld_
    // 512, and the second stays queued.
    const bool force = !fits(front.want) && overdraft_ == nullptr && held_ <= waitingHeld_;
    if (!fits(front.want) && !force) return;
    if (force) overdraft_ = front.body;
    waiters_.pop_front();
    waitingHeld_ -= front.holding;
    hold(front.want);
    grants_.push_back({front.body, front.want});
    resumed->push_back(front.body);
  }
}

}  // namespace trvk
