// One way to check a class's invariant.
//
// A class gives itself `void CheckInvariant() const`, which states each
// condition with KESTRA_INVARIANT; it may be called at any time (tests do).
// Each mutator starts with
//
//   KESTRA_INVARIANT_CHECK;
//
// which, in builds with the KESTRA_INVARIANTS option (Debug and both
// sanitizer builds), runs CheckInvariant on entry and again on every way out
// of the function. Elsewhere it compiles to nothing. A private CheckInvariant
// needs `friend struct platform::invariant::Access;`. A class guarded by a
// lock either puts the line after taking the lock (CheckInvariant then
// expects it held) or before it (CheckInvariant then takes it itself).
//
// A failed condition prints its file, line and text, and the mutator whose
// entry or exit was being checked, then aborts.
#pragma once

#include <type_traits>

namespace platform::invariant {

#ifdef KESTRA_INVARIANTS
inline constexpr bool kEnabled = true;
#else
inline constexpr bool kEnabled = false;
#endif

[[noreturn]] void Failed(const char* file, int line, const char* what, const char* condition) noexcept;

// Where the innermost running check was started, for the failure message.
struct Site {
  const char* file;
  int line;
  bool exit;
  const Site* outer;
};
const Site*& CurrentSite() noexcept;

// A class whose CheckInvariant is private names this as a friend. A class
// whose full check grows with its size may give itself
// `void CheckInvariantOnMutation() const`, which the guard then calls instead.
struct Access {
  template <class T>
  static void Check(const T& self) {
    if constexpr (requires { self.CheckInvariantOnMutation(); }) {
      self.CheckInvariantOnMutation();
    } else {
      self.CheckInvariant();
    }
  }
};

template <class T>
class Guard {
 public:
  Guard(const T& self, const char* file, int line) noexcept : self_(self), site_{file, line, false, nullptr} {
    Run();
  }
  ~Guard() {
    site_.exit = true;
    Run();
  }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

 private:
  void Run() noexcept {
    const Site*& current = CurrentSite();
    site_.outer = current;
    current = &site_;
    Access::Check(self_);
    current = site_.outer;
  }

  const T& self_;
  Site site_;
};

}  // namespace platform::invariant

// what: the broken rule in words.
#define KESTRA_INVARIANT(condition, what) \
  ((condition) ? (void)0 : ::platform::invariant::Failed(__FILE__, __LINE__, what, #condition))

#ifdef KESTRA_INVARIANTS
#define KESTRA_INVARIANT_CHECK                                                                \
  ::platform::invariant::Guard<std::remove_cvref_t<decltype(*this)>> kestra_invariant_guard_( \
      *this, __FILE__, __LINE__)
#else
#define KESTRA_INVARIANT_CHECK static_assert(true)
#endif
