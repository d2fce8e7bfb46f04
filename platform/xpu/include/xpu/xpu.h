// The two calls that kernel code makes of the xpu layer: the queue behind a stream, and the
// profiler log of submitted kernels.
#pragma once

#include <string>

#include <c10/core/Stream.h>
#include <sycl/sycl.hpp>

namespace xpu {

// The in-order queue of an xpu stream. Every (device, stream id) has its own queue, made on first
// use from that device and kept until the process ends, so the reference stays valid. A stream of
// another device type, an unknown device index or a stream id never handed out raise c10::Error.
sycl::queue& get_queue_from_stream(c10::Stream stream);

// Appends a record of a submitted kernel under `name` while profiling is on (hostxpu.profile());
// does nothing otherwise.
void profiler_record(std::string name, sycl::event& e);

}  // namespace xpu
