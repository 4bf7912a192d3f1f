/*
 * Provides the shared production Clock from std::chrono::steady_clock; its readings serve for
 * measuring spans, not for telling the date.
 */
#include "shared/base/clock.h"

namespace zarvelin {

namespace {
class SteadyClock final : public Clock {
public:
  Millis NowMs() const override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
};
} // namespace

Clock &SystemClock() {
  static SteadyClock clock;
  return clock;
}

} // namespace zarvelin
