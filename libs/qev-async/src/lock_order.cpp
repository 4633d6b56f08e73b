/*
 * Keeps a per-thread list of held lock ranks and judges a wanted rank against the highest in it.
 * `RankScope` checks, then pushes, and its destructor pops; violations go to one process-wide
 * handler, and if that returns, execution simply continues.
 */
#include "qev/async/lock_order.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace qev::async {
namespace {

void abort_on_violation(LockRank held, LockRank wanted) {
  std::fprintf(stderr, "lock order violated: %.*s wanted while %.*s is held\n",
               static_cast<int>(text(wanted).size()), text(wanted).data(),
               static_cast<int>(text(held).size()), text(held).data());
  std::abort();
}

std::atomic<ViolationHandler> g_handler{&abort_on_violation};

// The ranks this thread holds, in the order taken.
thread_local std::vector<LockRank> t_held;

void report(LockRank held, LockRank wanted) {
  g_handler.load()(held, wanted);
}

}  // namespace

std::string_view text(LockRank r) {
  switch (r) {
    case LockRank::None:
      return "none";
    case LockRank::SecretStore:
      return "secret-store";
    case LockRank::Calls:
      return "calls";
    case LockRank::Settings:
      return "settings";
    case LockRank::AppState:
      return "app-state";
  }
  return "none";
}

ViolationHandler set_violation_handler(ViolationHandler handler) {
  // Null restores the aborting default, so `report` can call the handler untested.
  return g_handler.exchange(handler ? handler : &abort_on_violation);
}

LockRank held_rank() {
  LockRank top = LockRank::None;
  // The last entry need not be the highest: an unchecked scope may push `Calls` after `AppState`.
  for (LockRank r : t_held)
    if (r > top) top = r;
  return top;
}

void check_acquire(LockRank wanted) {
  if (!kLockChecks || wanted == LockRank::None) return;
  const LockRank top = held_rank();
  // Equality counts: holding `Calls` (2), wanting `Calls` again is reported, `Settings` (3)
  // passes.
  if (top != LockRank::None && top >= wanted) report(top, wanted);
}

void check_await(LockRank wanted) {
  if (!kLockChecks || wanted == LockRank::None) return;
  const LockRank top = held_rank();
  // Strictly greater, so an equal rank passes here.
  if (top > wanted) report(top, wanted);
}

namespace impl {
void push_rank(LockRank rank) {
  if (!kLockChecks || rank == LockRank::None) return;
  t_held.push_back(rank);
}
void pop_rank(LockRank rank) {
  if (!kLockChecks || rank == LockRank::None) return;
  // Scopes may end out of order (guards moved between scopes): drop the last one of this rank.
  for (auto it = t_held.rbegin(); it != t_held.rend(); ++it) {
    if (*it == rank) {
      // A reverse iterator's `base()` is one element further on, hence the `std::next`.
      t_held.erase(std::next(it).base());
      return;
    }
  }
}
}  // namespace impl

RankScope::RankScope(LockRank rank, bool checked) : rank_(rank) {
  // Checking after the push would make the rank conflict with itself.
  if (checked) check_acquire(rank);
  impl::push_rank(rank);
}
RankScope::~RankScope() {
  impl::pop_rank(rank_);
}

}  // namespace qev::async
