// The host engines: the instruction sets that the host implementations are built for, one row
// each, baseline first: X(engine, target). `engine` names the engine everywhere (its namespace
// host::<engine>, its value of HOSTXPU_ISA, its enumerator of hostsycl::isa); `target` lists the
// instruction-set extensions its code is compiled for beyond the x86-64-v3 baseline, as GCC's
// target attribute spells them ("" for the baseline itself). The build reads these rows
// (CMakeLists.txt) to compile the engine sources once per engine; the runtime selects an engine
// by what its target needs of the CPU (host_isa.cpp). An engine starts with its row here; README,
// Host engines, lists the other places that name it.
#pragma once

#define HOSTSYCL_ENGINES(X) \
  X(avx2, "")               \
  X(avx512, "avx512f,avx512bw,avx512dq,avx512vl")
