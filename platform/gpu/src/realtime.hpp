#pragma once

// The real-time scheduling request of the GPU layer's threads: a render thread that paces frames,
// and the thread that starts a display's driver threads (a software rasterizer's workers, which
// inherit the scheduling class of the thread that starts them).

namespace platform::gpu::detail {

// The render thread's real-time priority: the media loops' own level, so the compositor's GL
// thread wakes as promptly as the loop that paces it.
inline constexpr int kRenderThreadPriority = 10;
// The driver's workers run one level below: a media loop's thread (the audio engine's) still
// preempts them at once, while they preempt every ordinary thread.
inline constexpr int kDriverWorkerPriority = 9;

// Asks SCHED_FIFO at `priority` for the calling thread. Best effort: without the privilege the
// thread keeps its policy, the refusal is logged once per process and false is returned.
bool request_realtime(int priority, const char* what);

}  // namespace platform::gpu::detail
