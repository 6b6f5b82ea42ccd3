/*
 * Builds a speedscope JSON document by hand: frames are stored once in a shared table keyed by
 * name, file and line, and each profile holds samples as stacks of those frame indices, with one
 * weight per sample. add_runtime_profiles and add_memory_profile turn the report's stacks into
 * samples through stack_frames, which resolves each call site to a function name and display
 * filename before storing its frame. to_json writes all frames first and the profiles after;
 * frames are only ever appended, so every index a sample holds stays valid.
 */
#include "report/speedscope.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <iterator>
#include <limits>
#include <memory>

#include "core/util.h"
#include "performance/report_graphics.h"

namespace kestrivan::report {

namespace {

// Names and paths come from the program and may hold any bytes; what is not UTF-8 becomes U+FFFD
// instead of failing the export.
void append_json_string(std::string& out, std::string_view text) {
  // Indent -1 gives compact output on one line, ensure_ascii false keeps valid non-ASCII bytes as
  // they are, and the replace handler swaps invalid bytes for U+FFFD instead of throwing; the dump
  // includes the surrounding quotes.
  out += nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

template <class T>
void append_array(std::string& out, const std::vector<T>& values) {
  out += '[';
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ',';
    // fmt's default format writes the unsigned indices and weights as plain decimal numbers, which
    // are valid JSON numbers.
    fmt::format_to(std::back_inserter(out), "{}", values[i]);
  }
  out += ']';
}

}  // namespace

uint32_t SpeedscopeDocument::frame(std::string_view name, std::string_view file, uint32_t line) {
  // Equal (name, file, line) triples produce the same key, so they share one frame.
  std::string key = fmt::format("{}\n{}\n{}", name, file, line);
  // try_emplace inserts only when the key is new, and it assigns the next free index,
  // frames_.size(); a key already present keeps its first index.
  auto [it, inserted] = frame_index_.try_emplace(std::move(key), static_cast<uint32_t>(frames_.size()));
  if (inserted) frames_.push_back({std::string(name), std::string(file), line});
  return it->second;
}

std::vector<uint32_t> SpeedscopeDocument::stack_frames(const Callstack& shown, const ReadFunctionLocations& functions) {
  // An empty stack becomes one file-less marker frame, so the sample still has a frame to carry
  // its weight.
  if (shown.calls.empty()) return {frame("[No Python stack]")};
  std::vector<uint32_t> out;
  out.reserve(shown.calls.size() + 1);
  for (const CallSiteId& site : shown.calls) {
    const FunctionLocation location = functions.get_function_and_filename_and_display_filename(site.function);
    out.push_back(frame(location.function, location.display_filename, get_line_number(site.line_number)));
  }
  return out;
}

void SpeedscopeDocument::add_sampled_profile(std::string name, std::string_view unit,
                                             std::vector<std::vector<uint32_t>> samples,
                                             std::vector<uint64_t> weights) {
  profiles_.push_back({std::move(name), std::string(unit), std::move(samples), std::move(weights)});
}

std::string SpeedscopeDocument::to_json() const {
  std::string out = "{\"$schema\":\"https://www.speedscope.app/file-format-schema.json\",\"version\":\"0.0.1\",\"name\":";
  append_json_string(out, name_);
  out += ",\"activeProfileIndex\":0,\"shared\":{\"frames\":[";
  for (size_t i = 0; i < frames_.size(); ++i) {
    const Frame& f = frames_[i];
    out += i ? ",{\"name\":" : "{\"name\":";
    append_json_string(out, f.name);
    // A frame without a file, such as a state marker, gets neither a "file" nor a "line" key.
    if (!f.file.empty()) {
      out += ",\"file\":";
      append_json_string(out, f.file);
      fmt::format_to(std::back_inserter(out), ",\"line\":{}", f.line);
    }
    out += '}';
  }
  out += "]},\"profiles\":[";
  for (size_t i = 0; i < profiles_.size(); ++i) {
    const Profile& p = profiles_[i];
    uint64_t total = 0;
    // endValue is the saturating sum of the weights: weights 10 and 20 give an axis from 0 to 30,
    // and overflow stops at the maximum instead of wrapping.
    for (uint64_t w : p.weights) total = saturating_add(total, w);
    out += i ? ",{\"type\":\"sampled\",\"name\":" : "{\"type\":\"sampled\",\"name\":";
    append_json_string(out, p.name);
    // The unit goes in without JSON escaping; the callers here pass "milliseconds" and "bytes".
    fmt::format_to(std::back_inserter(out), ",\"unit\":\"{}\",\"startValue\":0,\"endValue\":{},\"samples\":[", p.unit,
                   total);
    for (size_t s = 0; s < p.samples.size(); ++s) {
      if (s) out += ',';
      append_array(out, p.samples[s]);
    }
    out += "],\"weights\":";
    append_array(out, p.weights);
    out += '}';
  }
  out += "]}";
  return out;
}

void add_runtime_profiles(SpeedscopeDocument& document, const std::vector<performance::ThreadSamples>& threads,
                          const ReadFunctionLocations& functions, const performance::CallstackCleaner& cleaner) {
  // A stack seen in several threads or states is cleaned once.
  absl::flat_hash_map<performance::FlamegraphKey, std::vector<uint32_t>, performance::FlamegraphKeyHash,
                      performance::FlamegraphKeyEq>
      cleaned;
  for (const auto& [thread, stacks] : threads) {
    std::vector<std::vector<uint32_t>> samples;
    std::vector<uint64_t> weights;
    samples.reserve(stacks.size());
    weights.reserve(stacks.size());
    for (const auto& [key, count] : stacks) {
      // The cache key always uses ThreadStatus::Other, so a callstack seen in several states is
      // cleaned and resolved once; each state is added afterwards as its own marker frame.
      auto [it, inserted] = cleaned.try_emplace(performance::FlamegraphKey{key.callstack, performance::ThreadStatus::Other});
      if (inserted) it->second = document.stack_frames(cleaner(*key.callstack), functions);
      // The cached frames are copied because each sample appends its own state marker to them.
      std::vector<uint32_t> frames = it->second;
      frames.push_back(document.frame(performance::get_extended_name(key.status)));
      samples.push_back(std::move(frames));
      // Weight in milliseconds is the time-slice count times kMillisecondsPerTimeslice, saturating
      // instead of overflowing.
      weights.push_back(saturating_mul(count, performance::kMillisecondsPerTimeslice));
    }
    document.add_sampled_profile(fmt::format("Process {} thread {}", thread.first.value, thread.second.value),
                                 "milliseconds", std::move(samples), std::move(weights));
  }
}

void add_memory_profile(SpeedscopeDocument& document, std::string name,
                        const std::vector<std::pair<Callstack, size_t>>& shown_stacks,
                        const ReadFunctionLocations& functions) {
  std::vector<std::vector<uint32_t>> samples;
  std::vector<uint64_t> weights;
  samples.reserve(shown_stacks.size());
  weights.reserve(shown_stacks.size());
  // No cleaner is applied here; each sample's weight is the stack's byte count, passed through
  // unchanged.
  for (const auto& [stack, bytes] : shown_stacks) {
    samples.push_back(document.stack_frames(stack, functions));
    weights.push_back(bytes);
  }
  document.add_sampled_profile(std::move(name), "bytes", std::move(samples), std::move(weights));
}

}  // namespace kestrivan::report
