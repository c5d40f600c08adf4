// A loadable object for the frame-name tests. It is built twice, each with its own namespace name
// of the same length, so the two builds hold the same code at the same offsets and differ only in
// the names of their symbols.
namespace ORVANE_FRAMES_NAMESPACE {

[[gnu::noinline, gnu::noipa]] int call(int (*callback)(void*), void* data) {
  int result = callback(data);
  asm volatile("" : : "r"(&result) : "memory");
  return result + 1;
}

}  // namespace ORVANE_FRAMES_NAMESPACE

// Calls `callback` from inside the object, so that a frame of the object is on the stack meanwhile.
extern "C" int frames_call(int (*callback)(void*), void* data) { return ORVANE_FRAMES_NAMESPACE::call(callback, data); }
