#pragma once
// Run-time binding of the XviD codec library (xvidcore).
//
// The library is not linked: it is loaded by name with dlopen, first from the
// program's own folder (AppDir) and then through the system's library search,
// and its three entry points are bound by name. A library, once loaded and
// initialised, stays loaded for the rest of the process and is shared by
// every codec object; a load that fails is not remembered, so a library put
// in place later is found by the next attempt.
//
// Thread: any; the process-wide table is guarded by a mutex.
#include <string>

namespace zarvelin {

// The signature of xvid_global, xvid_encore and xvid_decore.
using XvidEntry = int (*)(void *handle, int opt, void *param1, void *param2);

// The file name the suite loads; the same on every deliverable here.
inline constexpr const char *kXvidLibraryFile = "libxvidcore.so.4";

struct XvidBinding {
  XvidEntry global = nullptr;
  XvidEntry encore = nullptr;
  XvidEntry decore = nullptr;
  std::string path; // where it was loaded from (AppDir path or the bare name)
};

// The binding of `file` (a bare file name, no '/'), loading it and running
// the library's global initialisation (version word `version`, automatic CPU
// detection, no debug output) once per process. nullptr when the file cannot
// be loaded from either place, lacks one of the three entry points, or its
// initialisation fails (in which case the next call tries again).
// With `firstFolder` (an absolute folder, or empty) the file is looked for
// there before AppDir: the web visitor's control keeps its codec in its
// per-user lib/ folder.
const XvidBinding *BindXvidLibrary(const std::string &file, int version,
                                   const std::string &firstFolder = {});

} // namespace zarvelin
