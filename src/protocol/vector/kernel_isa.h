// The instruction set the vectorised loops of the vector paths run on: the
// widest the CPU offers, or one a test or benchmark picks.
#pragma once

namespace kelvora::spatial_math {

// Instruction sets of the vectorised loops. Every one gives the same bits;
// tests and benchmarks pick one to compare them. Generic is the vector
// width every CPU of the target has (SSE on x86-64); Scalar runs the shared
// distance kernels as plain loops (the other loops as Generic).
enum class KernelIsa { Scalar, Generic, Avx2, Avx512 };
KernelIsa kernel_isa();
// Uses `wanted`, or the widest the CPU offers when it lacks `wanted`;
// returns the one now in use.
KernelIsa set_kernel_isa(KernelIsa wanted);

}  // namespace kelvora::spatial_math
