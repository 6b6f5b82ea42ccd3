/*
 * Builds the report's memory-over-time chart and writes it as SVG and JSON. The constructor
 * reconciles the sampled series with the tracker's peak and finds the first entry holding it.
 * to_svg draws a stepped line on the same time scale and tick fractions as the timelines, with the
 * peak marked. to_json writes the same fields in a fixed order. dump_memory_over_time writes the
 * SVG first, then the JSON, and stops at the first failure.
 */
#include "performance/memory_chart.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "core/util.h"
#include "flamegraph/line_chart.h"
#include "performance/report_graphics.h"

namespace kestrivan::performance {

namespace {

constexpr flamegraph::Rgb kMemoryColour{204, 51, 17};
constexpr uint32_t kWidth = 1200;  // the time axis's width, so both read at the same scale
constexpr uint32_t kAxisTicks = 10;

// 1048576 is 2^20, the bytes in one MiB.
double mib(uint64_t bytes) { return static_cast<double>(bytes) / 1048576.0; }

}  // namespace

// Each entry spans kMillisecondsPerTimeslice times the series' period, saturating instead of
// wrapping.
MemoryOverTimeChart::MemoryOverTimeChart(MemorySeries series, uint64_t peak_bytes)
    : bytes_(std::move(series.highest)),
      ms_per_entry_(saturating_mul(kMillisecondsPerTimeslice, series.period)),
      peak_bytes_(peak_bytes) {
  if (bytes_.empty()) return;
  const auto highest = std::max_element(bytes_.begin(), bytes_.end());
  // If the series stays below the peak, its last entry is raised to it: entries [10, 40, 30] with
  // a peak of 50 become [10, 40, 50].
  if (*highest < peak_bytes_) {
    bytes_.back() = peak_bytes_;
  } else {
    // Only a series sampled outside this job's tracking could pass the tracker's own peak.
    peak_bytes_ = *highest;
  }
  // A zero peak means every entry is zero, so peak_index_ stays empty.
  if (peak_bytes_ == 0) return;
  // After the branch above, the peak is always present in bytes_, so find returns its first
  // occurrence.
  peak_index_ = static_cast<std::size_t>(std::find(bytes_.begin(), bytes_.end(), peak_bytes_) - bytes_.begin());
}

uint64_t MemoryOverTimeChart::total_ms() const noexcept { return saturating_mul(ms_per_entry_, bytes_.size()); }

Result<std::string> MemoryOverTimeChart::to_svg() const {
  const uint64_t total = total_ms();
  flamegraph::LineChart chart(
      {.width = kWidth, .height = 300, .margin_top = 30, .margin_bottom = 30, .y_label_area = 70});
  // Headroom above the peak for its label.
  const double y_max = peak_bytes_ > 0 ? mib(peak_bytes_) * 1.2 : 1.0;
  // The x range is at least 1 ms, so an empty or zero-length job still gets a usable axis.
  if (auto r = chart.set_axes(0, static_cast<int64_t>(std::max<uint64_t>(total, 1)), 0.0, y_max); !r)
    return std::unexpected(std::move(r.error()).context("Failed to create grid"));
  if (auto r = chart.draw_mesh({.y_description = "MiB", .max_y_labels = 6, .label_font = "monospace"}); !r)
    return std::unexpected(std::move(r.error()).context("Failed to draw mesh"));

  // The labels of the timelines' axis, at the same fractions of the job.
  std::vector<flamegraph::XLabel> labels;
  for (uint32_t i = 0; i <= kAxisTicks; ++i) {
    // Multiplying before dividing keeps tick positions exact: with a total of 5000 ms, tick 3
    // falls at 1500.
    const uint64_t at = saturating_mul(total, i) / kAxisTicks;
    // The end labels are anchored inward so that they stay within the chart's width.
    const auto anchor = i == 0            ? flamegraph::TextAnchor::Start
                        : i == kAxisTicks ? flamegraph::TextAnchor::End
                                          : flamegraph::TextAnchor::Middle;
    labels.push_back({static_cast<double>(at), elapsed_ms_to_string(at, total), anchor});
  }
  if (auto r = chart.draw_x_labels(labels); !r)
    return std::unexpected(std::move(r.error()).context("Failed to draw mesh"));

  if (bytes_.empty()) {
    if (auto r = chart.draw_note("No memory data over time, perhaps the job was too short-lived"); !r)
      return std::unexpected(std::move(r.error()).context("Failed to draw series"));
  } else {
    // Steps: each entry is the highest total over its whole span, as wide as a timeline entry.
    std::vector<flamegraph::ChartPoint> points;
    points.reserve(2 * bytes_.size());
    for (std::size_t i = 0; i < bytes_.size(); ++i) {
      const double y = mib(bytes_[i]);
      // Entry i spans [i*ms, (i+1)*ms) at a single height. With 100 ms entries, entry 2 gives
      // points at 200 and 300, and neighbouring steps join with vertical segments.
      points.push_back({static_cast<double>(saturating_mul(ms_per_entry_, i)), y});
      points.push_back({static_cast<double>(saturating_mul(ms_per_entry_, i + 1)), y});
    }
    if (auto r = chart.draw_series(points, kMemoryColour, "Tracked memory, all processes"); !r)
      return std::unexpected(std::move(r.error()).context("Failed to draw series"));
    if (peak_index_) {
      // The marker sits in the middle of the peak entry's span: entry 4 of 100 ms lands at 450.
      const uint64_t at = saturating_add(saturating_mul(ms_per_entry_, *peak_index_), ms_per_entry_ / 2);
      const std::string label =
          fmt::format("Peak {:.1f} MiB at {}", mib(peak_bytes_), elapsed_ms_to_string(at, total));
      if (auto r = chart.draw_marker({static_cast<double>(at), mib(peak_bytes_)}, kMemoryColour, label, "peak"); !r)
        return std::unexpected(std::move(r.error()).context("Failed to draw series"));
    }
    if (auto r = chart.draw_legend(flamegraph::Rgb{0, 0, 0}); !r)
      return std::unexpected(std::move(r.error()).context("Failed to draw SVG labels"));
  }
  auto svg = chart.present();
  if (!svg) return std::unexpected(std::move(svg.error()).context("Failed to present SVG"));
  return svg;
}

Result<std::string> MemoryOverTimeChart::to_json() const {
  nlohmann::ordered_json record = nlohmann::ordered_json::object();
  record["ms_per_entry"] = ms_per_entry_;
  record["total_ms"] = total_ms();
  record["peak_bytes"] = peak_bytes_;
  // A missing peak index is written as JSON null.
  record["peak_index"] = peak_index_ ? nlohmann::ordered_json(*peak_index_) : nlohmann::ordered_json(nullptr);
  record["bytes"] = bytes_;
  try {
    // dump can throw a JSON exception, which is returned as a failure carrying its message.
    return record.dump();
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
}

Result<void> dump_memory_over_time(const MemoryOverTimeChart& chart, const WriteFile& write_file) {
  auto svg = chart.to_svg();
  if (!svg) return std::unexpected(std::move(svg.error()).context("Failed to generate the memory over time SVG"));
  // A failed SVG write returns at once, and no JSON is generated or written.
  if (auto written = write_file(kMemoryOverTimeSvgFile, *svg); !written) return written;
  auto json = chart.to_json();
  if (!json) return std::unexpected(std::move(json.error()).context("Failed to generate the memory over time JSON"));
  return write_file(kMemoryOverTimeJsonFile, *json);
}

}  // namespace kestrivan::performance
