/*
 * Keeps passwords in a map under one mutex and lets a test hold, cancel or fail the calls made on
 * it. Get, set and remove take the same path: wait while held, check for an armed failure, do the
 * work, and count the call only if it succeeded. Held callers and the waiting test share one
 * condition variable, which signals arrivals, releases and cancels alike.
 */
#include "ortavi_platform_testing/fake_keychain.hpp"

namespace ortavi_platform_testing {

using ortavi_platform::Failure;
using ortavi_platform::keychain::KeyError;
using ortavi_platform::keychain::KeyResult;
namespace secret = ortavi_platform::secret;

namespace {

int index(FakeKeychain::Op op) { return static_cast<int>(op); }

Failure<KeyError> cancelled() { return {KeyError::cancelled, "cancelled while held"}; }

}  // namespace

// The caller holds mu_. With `after` 2, two calls pass as the counter goes from 2 to 0, and the
// third and later ones fail until cleared. A call that passes here uses up one turn even if it
// then finds no item.
bool FakeKeychain::failing(Op op) {
  int i = index(op);
  if (!fail_[i]) return false;
  if (fail_after_[i] > 0) {
    --fail_after_[i];
    return false;
  }
  return true;
}

bool FakeKeychain::pass_hold(Op op, std::unique_lock<std::mutex>& lock) {
  if (!hold_[index(op)]) return true;
  // Noting the count first means that only a cancel made during this wait ends it; calls held
  // later are not affected, and no flag needs resetting.
  const unsigned epoch = cancels_;
  ++held_;
  // Wakes wait_for_held, which watches held_ through the same variable.
  cv_.notify_all();
  cv_.wait(lock, [&] { return !hold_[index(op)] || cancels_ != epoch; });
  --held_;
  // Checked again after waking, so a cancel wins even when a release came as well.
  return cancels_ == epoch;
}

int FakeKeychain::count(Op op) const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_[index(op)];
}

KeyResult<secret::SecretBytes> FakeKeychain::get(std::string_view service, std::string_view account) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!pass_hold(Op::get, lock)) return cancelled();
  if (failing(Op::get)) return Failure<KeyError>{KeyError::unavailable, "injected failure"};
  auto it = items_.find({std::string(service), std::string(account)});
  if (it == items_.end()) return Failure<KeyError>{KeyError::not_found, "no such item"};
  ++calls_[index(Op::get)];
  return secret::SecretBytes(it->second);
}

KeyResult<void> FakeKeychain::set(std::string_view service, std::string_view account, std::string_view password) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!pass_hold(Op::set, lock)) return cancelled();
  if (failing(Op::set)) return Failure<KeyError>{KeyError::unavailable, "injected failure"};
  items_[{std::string(service), std::string(account)}] = std::string(password);
  ++calls_[index(Op::set)];
  return {};
}

KeyResult<void> FakeKeychain::remove(std::string_view service, std::string_view account) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!pass_hold(Op::remove, lock)) return cancelled();
  if (failing(Op::remove)) return Failure<KeyError>{KeyError::unavailable, "injected failure"};
  auto it = items_.find({std::string(service), std::string(account)});
  if (it == items_.end()) return Failure<KeyError>{KeyError::not_found, "no such item"};
  // Must come before the erase, which frees the string.
  secret::wipe(it->second);
  items_.erase(it);
  ++calls_[index(Op::remove)];
  return {};
}

void FakeKeychain::fail(Op op, bool on, int after) {
  std::lock_guard<std::mutex> lock(mu_);
  fail_[index(op)] = on;
  fail_after_[index(op)] = after;
}

int FakeKeychain::cancel_waiting() {
  std::lock_guard<std::mutex> lock(mu_);
  ++cancels_;
  cv_.notify_all();
  // The woken calls cannot lower held_ until this lock is released, so they are still in the
  // number returned.
  return held_;
}

void FakeKeychain::hold(Op op) {
  std::lock_guard<std::mutex> lock(mu_);
  hold_[index(op)] = true;
}

void FakeKeychain::release() {
  std::lock_guard<std::mutex> lock(mu_);
  for (bool& h : hold_) h = false;
  cv_.notify_all();
}

bool FakeKeychain::wait_for_held(int n, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return held_ >= n; });
}

void FakeKeychain::clear_failures() {
  std::lock_guard<std::mutex> lock(mu_);
  for (int i = 0; i < 3; ++i) {
    fail_[i] = false;
    fail_after_[i] = 0;
  }
}

std::size_t FakeKeychain::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return items_.size();
}

bool FakeKeychain::contains(std::string_view service, std::string_view account) const {
  std::lock_guard<std::mutex> lock(mu_);
  return items_.count({std::string(service), std::string(account)}) != 0;
}

}  // namespace ortavi_platform_testing
