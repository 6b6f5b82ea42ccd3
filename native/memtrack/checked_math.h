// Arithmetic on totals that must never wrap: a wrap means the bookkeeping is already wrong.
#pragma once

#include <cstdint>

#include "core/panic.h"

namespace kestrivan {

template <class T>
inline T checked_add(T a, T b) {
  T out;
  if (__builtin_add_overflow(a, b, &out)) [[unlikely]] panic("attempt to add with overflow");
  return out;
}

template <class T>
inline T checked_sub(T a, T b) {
  T out;
  if (__builtin_sub_overflow(a, b, &out)) [[unlikely]] panic("attempt to subtract with overflow");
  return out;
}

template <class T>
inline T checked_mul(T a, T b) {
  T out;
  if (__builtin_mul_overflow(a, b, &out)) [[unlikely]] panic("attempt to multiply with overflow");
  return out;
}

}  // namespace kestrivan
