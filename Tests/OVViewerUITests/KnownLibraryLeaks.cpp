// libx265 3.5 does not free a few of its per-encoder buffers when an encoder closes (frame filter
// and rate-control allocations made in x265_encoder_open). They are the library's, not ours, so
// the leak checker of the sanitizer build is told to leave them out.
// libdbus keeps the buffer of the bus connection that Qt opens for its desktop integration until
// dbus_shutdown, which nothing in a Qt program calls.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\nleak:libdbus-1.so\n"; }
