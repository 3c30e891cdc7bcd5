// Whether this build keeps real time well enough for a figure that needs every process on time:
// a tone between real processes heard without a break. Under the thread sanitizer the source,
// the engine and the probe each run several times slower, and on a busy machine one of them is
// late now and then, switch or no switch; such figures are the plain build's to hold.
#pragma once

#if defined(__SANITIZE_THREAD__)
inline constexpr bool kKeepsRealTime = false;
#else
inline constexpr bool kKeepsRealTime = true;
#endif
