/*
 * Chooses how call stacks are captured from the KESTRIVAN_STACK_CAPTURE environment variable, with
 * reading frame chains as the default.
 */
#include "pystack/frame_walk.h"

#include <string>

#include "core/env.h"
#include "core/log.h"

namespace kestrivan::pystack {

namespace {

constexpr const char* kTarget = "kestrivan::pystack";

}  // namespace

StackCapture stack_capture_from_environment() {
  std::optional<std::string> value = env_var("KESTRIVAN_STACK_CAPTURE");
  // Unset, empty and "frames" all select frame reading; only the exact text "hook" selects the
  // hook.
  if (!value || value->empty() || *value == "frames") return StackCapture::Frames;
  if (*value == "hook") return StackCapture::Hook;
  KV_WARN(kTarget, "KESTRIVAN_STACK_CAPTURE=\"{}\" is neither \"frames\" nor \"hook\"; using \"frames\"", *value);
  return StackCapture::Frames;
}

}  // namespace kestrivan::pystack
