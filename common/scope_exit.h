// Runs a clean-up when the scope ends, unless dismissed because ownership moved on.
#pragma once

template <typename F>
class ScopeGuard {
 public:
  explicit ScopeGuard(F Fn) : Fn_(Fn) {}
  ScopeGuard(const ScopeGuard &) = delete;
  ScopeGuard &operator=(const ScopeGuard &) = delete;
  ~ScopeGuard() {
    if (Armed_) Fn_();
  }
  void Dismiss() { Armed_ = false; }

 private:
  F Fn_;
  bool Armed_ = true;
};

template <typename F>
ScopeGuard<F> ScopeExit(F Fn) {
  return ScopeGuard<F>(Fn);
}
