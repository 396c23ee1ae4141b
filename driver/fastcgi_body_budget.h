// The request bodies the FastCGI responder holds in memory at once, by the
// requests being read and those being served, and the bodies waiting for
// their share (--body-budget). Every decision is made under one lock, in
// the order the bodies asked, so that which body goes on depends on the
// order of the calls alone, never on which thread comes first to a figure.
//
// A body takes its bytes when nothing waits before it and they fit (or no
// body holds any: a body larger than the whole budget is read alone);
// otherwise it waits, behind the others, and is granted its bytes as those
// before it give theirs back. When every byte held belongs to bodies that
// wait, none would ever come back: the first in the queue then goes on past
// the budget, the one overdraft body, to its end (its further asks granted
// at once); the next overdraft waits until that one has given its bytes
// back.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <vector>

namespace trvk {

class FastCgiBodyBudget {
 public:
  // Who asks: a connection, by its address.
  using Body = void*;

  explicit FastCgiBodyBudget(std::size_t limit) : limit_(limit) {}

  // body asks for bytes more, holding `holding` already. true when granted;
  // false when body now waits (it is handed back, in resumed, by the call
  // that grants it, and its grant kept for collect). Waiters that body's
  // joining the queue lets go on are added to resumed.
  bool take(Body body, std::size_t holding, std::size_t bytes, std::vector<Body>* resumed);
  // Bytes read before their budget was asked for (a body of unknown length
  // whose first bytes came with its params): held all the same.
  void holdAnyway(std::size_t bytes);
  // bytes come back from body (whose body, if it was the overdraft one, is
  // done with): the waiters granted now, in their order, are added to resumed.
  void give(Body body, std::size_t bytes, std::vector<Body>* resumed);
  // body's body is whole: it is no longer the overdraft body.
  void finish(Body body, std::vector<Body>* resumed);
  // The grant of a waiter handed back (0 once collected).
  std::size_t collect(Body body);

  std::size_t held();
  // The most held at once.
  std::size_t peak();

 private:
  struct Waiter {
    Body body;
    std::size_t holding;
    std::size_t want;
  };
  struct Grant {
    Body body;
    std::size_t bytes;
  };
  bool fits(std::size_t bytes) const;
  void hold(std::size_t bytes);
  void grantWaiters(std::vector<Body>* resumed);

  std::mutex mutex_;
  const std::size_t limit_;
  std::size_t held_ = 0;
  std::size_t peak_ = 0;
  std::deque<Waiter> waiters_;
  std::size_t waitingHeld_ = 0;  // what the waiters hold
  Body overdraft_ = nullptr;
  std::vector<Grant> grants_;  // handed back, not collected yet
};

}  // namespace trvk
