// What LeakSanitizer may leave unreported in every test binary, defined once. Suppressions name
// functions, not libraries: ONNX Runtime keeps its one process-wide environment (a few bytes made
// when the first environment is created) for the life of the process, which is the library's and
// not ours to free; any session, value or status our code forgets is still reported.
// A one-time initialisation (pthread_once, under std::call_once too) runs once per process, so
// what it keeps cannot grow with sessions or values: ONNX Runtime's own threads make one such
// block, which a thread that has ended no longer points to.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:nyra::onnx::Runtime::commit_environment\n"
         "leak:nyra::inference::testing::OrtOracle::load\n"
         "leak:__pthread_once_slow\n";
}

// The library is built without frame pointers and allocates deep inside itself: only the slow
// unwinder with a long stack reaches the functions above from an allocation made in it.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_options() {
  return "fast_unwind_on_malloc=0:malloc_context_size=80";
}
