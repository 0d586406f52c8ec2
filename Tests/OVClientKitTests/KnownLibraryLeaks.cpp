// libx265 3.5 does not free a few of its per-encoder buffers when an encoder closes (frame filter
// and rate-control allocations made in x265_encoder_open). They are the library's, not ours, so
// the leak checker of the sanitizer build is told to leave them out.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }
