// A library whose OrvekModule is a data object, not a function: the host must
// refuse to load it rather than jump into data. Built twice: writable data,
// and (with ENTRY_CONST) read-only data linked into the executable segment.
extern "C" {
#ifdef ENTRY_CONST
__attribute__((visibility("default"))) extern const unsigned char OrvekModule[64];
const unsigned char OrvekModule[64] = {0xff, 0xff, 0xff, 0xff};
#else
__attribute__((visibility("default"))) unsigned char OrvekModule[64] = {0xff, 0xff, 0xff, 0xff};
#endif
}
