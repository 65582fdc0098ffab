// Stop points for the crash tests. The crash build (parcelgate_crash, see CMakeLists.txt) passes
// one just before each system call that changes the file system, and three in the run of a
// command (the site's check, a program that may change files itself): before it is started,
// while it runs, and after its end, before the caller acts on it. It ends there at once, as a
// kill would, at the point whose count the environment variable PARCELGATE_CRASH_AT names. In
// the program as deployed a point is nothing: no count, no variable read.
#pragma once

namespace platform {

#ifdef PARCELGATE_CRASH_POINTS
// call names the system call (or the step) that follows, for the tests' reports.
void CrashPoint(const char* call);
#else
inline void CrashPoint(const char*) {}
#endif

}  // namespace platform
