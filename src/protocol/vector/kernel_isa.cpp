/*
 * Detects the widest supported instruction set once, during static initialisation, and keeps the
 * current choice in an atomic that set_kernel_isa() can change up to that limit.
 */
#include "protocol/vector/kernel_isa.h"

#include <atomic>

namespace kelvora::spatial_math {
namespace {

using Isa = KernelIsa;

Isa detect_isa() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return Isa::Avx512;
  if (__builtin_cpu_supports("avx2")) return Isa::Avx2;
#endif
  return Isa::Generic;
}

const Isa kDetected = detect_isa();
std::atomic<Isa> g_isa{kDetected};

}  // namespace

KernelIsa kernel_isa() { return g_isa.load(std::memory_order_relaxed); }

KernelIsa set_kernel_isa(KernelIsa wanted) {
  // Comparing the numbers relies on the enumerators being declared from narrowest to widest.
  Isa use = static_cast<int>(wanted) <= static_cast<int>(kDetected) ? wanted : kDetected;
  g_isa.store(use, std::memory_order_relaxed);
  return use;
}

}  // namespace kelvora::spatial_math
