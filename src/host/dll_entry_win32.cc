// The module's entry for load and unload notifications. The logger is set up and torn down
// by the C runtime's static initialisation and exit list around this call, so it has nothing
// to do.
extern "C" int __stdcall DllMain(void* /*instance*/, unsigned long /*reason*/, void* /*reserved*/) {
  return 1;
}
