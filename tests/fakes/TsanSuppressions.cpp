// Linked into every test program of a ThreadSanitizer build.
//
// libcrypto is not built for ThreadSanitizer. Its objects are freed when an atomic
// reference count, which the sanitizer cannot see, reaches zero, so one thread's last use
// of an object's lock and another thread's free of it (a curl client whose last owner goes
// on a worker queue) look unordered. Only the calls libcrypto itself makes are left out:
// every access of our own code stays checked.
extern "C" const char* __tsan_default_suppressions() { return "called_from_lib:libcrypto.so.3\n"; }
