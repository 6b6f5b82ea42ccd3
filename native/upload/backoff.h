// Exponential backoff with randomised intervals and a total time budget.
#pragma once

#include <chrono>
#include <optional>
#include <random>

namespace kestrivan::upload {

class ExponentialBackoff {
 public:
  using Clock = std::chrono::steady_clock;
  struct Settings {
    std::chrono::milliseconds initial{50};
    double multiplier = 2.0;
    double randomization = 0.25;
    std::chrono::milliseconds max_interval{500};
    std::chrono::milliseconds budget{15 * 60 * 1000};
  };

  explicit ExponentialBackoff(Settings settings, uint64_t seed = std::random_device{}())
      : settings_(settings), current_(settings.initial), start_(Clock::now()), rng_(seed) {}

  // The next wait, or nothing once the budget since creation is spent.
  std::optional<std::chrono::milliseconds> next() {
    if (Clock::now() - start_ >= settings_.budget) return std::nullopt;
    double spread = settings_.randomization * static_cast<double>(current_.count());
    std::uniform_real_distribution<double> pick(static_cast<double>(current_.count()) - spread,
                                                static_cast<double>(current_.count()) + spread);
    auto interval = std::chrono::milliseconds(static_cast<long long>(pick(rng_) + 0.5));
    auto grown = std::chrono::milliseconds(static_cast<long long>(current_.count() * settings_.multiplier));
    current_ = grown > settings_.max_interval ? settings_.max_interval : grown;
    return interval;
  }

 private:
  Settings settings_;
  std::chrono::milliseconds current_;
  Clock::time_point start_;
  std::mt19937_64 rng_;
};

}  // namespace kestrivan::upload
