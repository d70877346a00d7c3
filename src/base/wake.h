// One-slot wake signals. send() never blocks; a pending wake-up absorbs
// further sends; a wait consumes it. waitAny() waits for the first of several
// signals or a deadline, which is how a worker waits for "kick, a process exit
// or the next tick" at once. All members are safe from any thread.
#pragma once

#include <chrono>
#include <initializer_list>
#include <optional>

namespace encoder {

class Signal {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  void send();
  // Consumes a pending wake-up if there is one.
  bool tryConsume();
  // Drops a pending wake-up without waking anyone (tests reset state with it).
  void clear() { (void)tryConsume(); }

 private:
  friend int waitAny(std::initializer_list<Signal*>,
                     std::optional<std::chrono::steady_clock::time_point>);
  bool pending_ = false;  // guarded by the signals' shared lock
};

// Waits until one of the signals is pending or the deadline passes. Returns
// the index of the signal whose wake-up it consumed (the first pending one in
// list order), or -1 when the deadline came first. Without a deadline it waits
// for a signal only.
int waitAny(std::initializer_list<Signal*> signals,
            std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

// Convenience: wait for one signal at most `timeout`; true if it was received.
bool waitFor(Signal& signal, std::chrono::steady_clock::duration timeout);

// The pause of a worker loop between two passes. `wake` (may be null) cuts it
// short, as the settings kicks do; `stop` (may be null; the agent's orderly
// stop and tests send it) ends the loop. Returns false when stop came: the caller returns. Returns
// true when the time ran out or wake came: the caller goes on with its next
// pass. When both are pending, stop wins. With neither signal it is a plain
// sleep.
[[nodiscard]] bool pause(Signal* stop, Signal* wake, std::chrono::steady_clock::duration d);
// The same up to a deadline, for loops that keep a fixed rate.
[[nodiscard]] bool pause(Signal* stop, Signal* wake,
                         std::chrono::steady_clock::time_point deadline);

}  // namespace encoder
