#include "core/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <queue>
#include <system_error>
#include <thread>
#include <vector>

namespace talmyr::core {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  // The context's error: set when it is ended, or as soon as anyone sees its deadline passed.
  std::optional<Error> err;
  // Ended: its callbacks have been taken to run (by whoever ended it). A passed deadline is
  // seen (err) before the timer's thread ends the context.
  bool ended = false;
  std::optional<SteadyTime> deadline;
  bool cancellable = true;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t nextId = 1;
  uint64_t runningId = 0;
  std::thread::id runningThread;
  // The parent, kept alive while this context is: its ending (at its deadline, by the timer,
  // which holds it only weakly) is what ends a child that inherited the deadline. Declared
  // before parentLink so that the link is undone while the parent still lives.
  std::shared_ptr<State> parent;
  Subscription parentLink;  // keeps this context registered with its parent

  // Ends the context and runs its callbacks on the calling thread, which must hold no lock a
  // callback may take: the one who cancels, the deadline timer's thread, a parent's ender.
  void end(const Error& why);
  // The timer's part: ends the context once its deadline has passed.
  void endAtDeadline();
  // The error, or errDeadlineExceeded once the deadline has passed (kept as the error from
  // then on). Only looks: never ends the context nor runs a callback. Under mu.
  const std::optional<Error>& seen() {
    if (!err && deadline && std::chrono::steady_clock::now() >= *deadline) err = errDeadlineExceeded;
    return err;
  }
  bool hasEnded() {
    std::lock_guard lk(mu);
    return ended;
  }
};

struct Subscription::Impl {
  std::weak_ptr<Context::State> state;
  uint64_t id = 0;
};

Subscription::Subscription() noexcept = default;
Subscription::Subscription(Subscription&&) noexcept = default;

Subscription& Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    reset();
    impl_ = std::move(other.impl_);
  }
  return *this;
}

Subscription::~Subscription() { reset(); }

void Subscription::reset() {
  if (!impl_) return;
  if (auto s = impl_->state.lock()) {
    std::unique_lock lk(s->mu);
    s->callbacks.erase(impl_->id);
    while (s->runningId == impl_->id && s->runningThread != std::this_thread::get_id()) {
      s->cv.wait(lk);
    }
  }
  impl_.reset();
}

void Context::State::end(const Error& why) {
  std::unique_lock lk(mu);
  if (ended) return;
  ended = true;
  if (!err) err = why;  // a deadline already seen passed stays the error
  cv.notify_all();
  while (!callbacks.empty()) {
    auto it = callbacks.begin();
    uint64_t id = it->first;
    auto fn = std::move(it->second);
    callbacks.erase(it);
    runningId = id;
    runningThread = std::this_thread::get_id();
    lk.unlock();
    fn();
    lk.lock();
    runningId = 0;
    cv.notify_all();
  }
}

void Context::State::endAtDeadline() {
  {
    std::lock_guard lk(mu);
    if (ended || !deadline || std::chrono::steady_clock::now() < *deadline) return;
  }
  end(errDeadlineExceeded);
}

namespace {

// One process-wide thread that ends contexts at their deadlines.
class DeadlineTimer {
 public:
  static DeadlineTimer& instance() {
    static auto* t = new DeadlineTimer();  // lives as long as the process
    return *t;
  }

  void add(SteadyTime when, std::weak_ptr<Context::State> s) {
    std::lock_guard lk(mu_);
    // Contexts cancelled (or dropped) long before their deadline would otherwise wait here
    // until it passes: drop them whenever the queue has doubled since the last sweep.
    if (queue_.size() >= sweepAt_) {
      std::vector<Entry> live;
      live.reserve(queue_.size());
      while (!queue_.empty()) {
        auto st = queue_.top().state.lock();
        if (st && !st->hasEnded()) live.push_back(queue_.top());
        queue_.pop();
      }
      queue_ = decltype(queue_)(std::greater<>(), std::move(live));
      sweepAt_ = std::max<size_t>(1024, queue_.size() * 2);
    }
    queue_.push(Entry{when, std::move(s)});
    if (!started_) {
      // Started only once its thread exists. A thread the system cannot start now (out of
      // threads) is tried again by the next deadline's add; the queue keeps this entry, and
      // asking the context still reports its deadline meanwhile.
      try {
        std::thread([this] { loop(); }).detach();
        started_ = true;
      } catch (const std::system_error&) {
      }
    }
    cv_.notify_one();
  }

 private:
  struct Entry {
    SteadyTime when;
    std::weak_ptr<Context::State> state;
    bool operator>(const Entry& o) const { return when > o.when; }
  };

  void loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto when = queue_.top().when;
      if (std::chrono::steady_clock::now() < when) {
        cv_.wait_until(lk, when);
        continue;
      }
      auto s = queue_.top().state;
      queue_.pop();
      lk.unlock();
      // Callbacks of every context run here when their deadline passes: they must not block.
      if (auto st = s.lock()) st->endAtDeadline();
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue_;
  size_t sweepAt_ = 1024;
  bool started_ = false;
};

std::shared_ptr<Context::State> backgroundState() {
  static auto* s = new std::shared_ptr<Context::State>([] {
    auto st = std::make_shared<Context::State>();
    st->cancellable = false;
    return st;
  }());
  return *s;
}

}  // namespace

Context Context::background() { return Context(backgroundState()); }

bool Context::done() const { return err().has_value(); }

std::optional<Error> Context::err() const {
  std::lock_guard lk(s_->mu);
  return s_->seen();
}

std::optional<SteadyTime> Context::deadline() const {
  std::lock_guard lk(s_->mu);
  return s_->deadline;
}

std::optional<Error> Context::sleepFor(Duration d) const {
  auto until = deadlineAfter(std::chrono::steady_clock::now(), d);
  std::unique_lock lk(s_->mu);
  for (;;) {
    if (const auto& err = s_->seen()) return err;
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    auto wake = until;
    if (s_->deadline && *s_->deadline < wake) wake = *s_->deadline;
    s_->cv.wait_until(lk, wake);
  }
}

void Context::waitDone() const {
  std::unique_lock lk(s_->mu);
  while (!s_->seen()) {
    if (s_->deadline) {
      s_->cv.wait_until(lk, *s_->deadline);
    } else {
      s_->cv.wait(lk);
    }
  }
}

Subscription Context::onDone(std::function<void()> fn) const {
  std::unique_lock lk(s_->mu);
  if (s_->ended) {
    lk.unlock();
    fn();
    return {};
  }
  if (!s_->cancellable) return {};  // never ends
  // Registered also when the deadline has passed but the context is not yet ended: the
  // timer's thread ends it, and runs fn there, in a moment.
  uint64_t id = s_->nextId++;
  s_->callbacks.emplace(id, std::move(fn));
  Subscription sub;
  sub.impl_ = std::make_unique<Subscription::Impl>(Subscription::Impl{s_, id});
  return sub;
}

void Cancel::operator()() const {
  if (auto s = s_.lock()) s->end(errCanceled);
}

void Cancel::withError(const Error& cause) const {
  if (auto s = s_.lock()) s->end(cause);
}

std::pair<Context, Cancel> withCancel(const Context& parent) {
  auto child = std::make_shared<Context::State>();
  {
    std::lock_guard lk(parent.s_->mu);
    child->deadline = parent.s_->deadline;
  }
  child->parent = parent.s_;
  std::weak_ptr<Context::State> weak = child;
  child->parentLink = parent.onDone([weak, p = parent.s_.get()] {
    if (auto c = weak.lock()) {
      std::optional<Error> why;
      {
        std::lock_guard lk(p->mu);
        why = p->err;
      }
      c->end(why ? *why : errCanceled);
    }
  });
  return {Context(child), Cancel(child)};
}

std::pair<Context, Cancel> withDeadline(const Context& parent, SteadyTime deadline) {
  auto pd = parent.deadline();
  auto [ctx, cancel] = withCancel(parent);
  if (pd && *pd <= deadline) return {ctx, cancel};
  {
    std::lock_guard lk(ctx.s_->mu);
    ctx.s_->deadline = deadline;
  }
  if (std::chrono::steady_clock::now() >= deadline) {
    ctx.s_->end(errDeadlineExceeded);
  } else {
    DeadlineTimer::instance().add(deadline, ctx.s_);
  }
  return {ctx, cancel};
}

std::pair<Context, Cancel> withTimeout(const Context& parent, Duration timeout) {
  return withDeadline(parent, deadlineAfter(std::chrono::steady_clock::now(), timeout));
}

std::pair<Context, Cancel> withTimeoutMs(const Context& parent, int64_t ms) {
  return withTimeout(parent, millisSaturated(ms));
}

SteadyTime deadlineAfter(SteadyTime from, Duration d) {
  if (d <= Duration::zero()) return from;
  // From a time before the clock's epoch, adding any span stays in range.
  if (from.time_since_epoch() >= Duration::zero() && d > SteadyTime::max() - from) return SteadyTime::max();
  return from + d;
}

Duration millisSaturated(int64_t ms) {
  if (ms <= 0) return Duration::zero();
  constexpr int64_t kNanosPerMilli = 1000000;
  if (ms > Duration::max().count() / kNanosPerMilli) return Duration::max();
  return Duration(ms * kNanosPerMilli);
}

namespace {
class SystemClock final : public Clock {
 public:
  WallTime now() const override { return std::chrono::system_clock::now(); }
  SteadyTime monotonic() const override { return std::chrono::steady_clock::now(); }
};
class RealSleeper final : public Sleeper {
 public:
  std::optional<Error> sleep(const Context& ctx, Duration d) const override { return ctx.sleepFor(d); }
};
}  // namespace

const Clock& systemClock() {
  static const SystemClock c;
  return c;
}

const Sleeper& realSleeper() {
  static const RealSleeper s;
  return s;
}

}  // namespace talmyr::core
