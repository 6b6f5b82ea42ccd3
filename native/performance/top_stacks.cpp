/*
 * Merges weighted call stacks whose cleaned frames match, ranks them by amount and renders the
 * leading ones as function, file and line. top_stacks sums amounts under a byte key of each
 * cleaned stack, then sorts, trims to `count` and resolves names. on_cpu_samples builds that input
 * from runtime sample counts, keeping only running threads.
 */
#include "performance/top_stacks.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include <absl/container/flat_hash_map.h>

#include "performance/thread_status.h"

namespace kestrivan::performance {

namespace {

// The cleaned frames as bytes: stacks that render alike have equal keys.
std::string frames_key(const Callstack& cleaned) {
  std::string key;
  // Each call adds 8 bytes of function id and 4 of line, so 12 per call.
  key.reserve(cleaned.calls.size() * 12);
  for (const CallSiteId& site : cleaned.calls) {
    const uint64_t function = site.function.as_u64();
    const uint32_t line = get_line_number(site.line_number);
    key.append(reinterpret_cast<const char*>(&function), sizeof function);
    key.append(reinterpret_cast<const char*>(&line), sizeof line);
  }
  return key;
}

}  // namespace

std::vector<TopStack> top_stacks(std::span<const std::pair<Callstack, uint64_t>> amounts, uint64_t total,
                                 const ReadFunctionLocations& functions, const CallstackCleaner& cleaner, size_t count,
                                 size_t frames) {
  struct Merged {
    Callstack cleaned;
    uint64_t amount = 0;
  };
  std::vector<Merged> merged;
  absl::flat_hash_map<std::string, size_t> index;
  for (const auto& [callstack, amount] : amounts) {
    // Zero amounts would only add empty entries.
    if (amount == 0) continue;
    Callstack cleaned = cleaner(callstack);
    // The first stack with a key keeps its cleaned frames and its place in the input order.
    auto [it, inserted] = index.try_emplace(frames_key(cleaned), merged.size());
    if (inserted) {
      merged.push_back(Merged{std::move(cleaned), amount});
    } else {
      uint64_t& sum = merged[it->second].amount;
      // Saturates instead of wrapping: a sum of UINT64_MAX - 5 plus 10 stays UINT64_MAX.
      sum = sum > std::numeric_limits<uint64_t>::max() - amount ? std::numeric_limits<uint64_t>::max() : sum + amount;
    }
  }
  // Stable, so equal amounts keep their first-seen order.
  std::stable_sort(merged.begin(), merged.end(), [](const Merged& a, const Merged& b) { return a.amount > b.amount; });
  if (merged.size() > count) merged.resize(count);

  std::vector<TopStack> out;
  out.reserve(merged.size());
  for (const Merged& entry : merged) {
    TopStack top{.amount = entry.amount,
                 .share = total > 0 ? std::min(1.0, static_cast<double>(entry.amount) / static_cast<double>(total)) : 0};
    const auto& calls = entry.cleaned.calls;
    // Calls are outermost first, so walking backwards takes the innermost `frames` of them.
    for (auto it = calls.rbegin(); it != calls.rend() && top.frames.size() < frames; ++it) {
      const FunctionLocation location = functions.get_function_and_filename_and_display_filename(it->function);
      top.frames.push_back(TopFrame{std::string(location.function), std::string(location.display_filename),
                                    get_line_number(it->line_number)});
    }
    out.push_back(std::move(top));
  }
  return out;
}

std::vector<std::pair<Callstack, uint64_t>> on_cpu_samples(const FlamegraphCounts& counts) {
  std::vector<std::pair<Callstack, uint64_t>> out;
  for (const auto& [key, samples] : counts) {
    if (key.status == ThreadStatus::Running) out.emplace_back(*key.callstack, samples);
  }
  return out;
}

}  // namespace kestrivan::performance
