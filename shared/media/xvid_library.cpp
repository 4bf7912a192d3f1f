/*
 * Loads a codec library with dlopen, binds its entry points by name and runs its global
 * initialisation, then hands out a pointer to the stored binding. BindXvidLibrary holds the table
 * mutex from the lookup to the end of the initialisation, so two threads cannot load or initialise
 * the same file twice. A library enters the table only when its three symbols are found; whether
 * it is initialised is tracked apart from that.
 */
#include "shared/media/xvid_library.h"

#include "shared/base/app_dir.h"

#include <dlfcn.h>
#include <xvid.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <unistd.h>

namespace zarvelin {

namespace {

struct LoadedLibrary {
  void *module = nullptr;
  XvidBinding binding;
  bool initialised = false;
};

std::mutex &TableMutex() {
  static std::mutex mutex;
  return mutex;
}

// Loaded libraries by file name. Modules are never closed: codec instances
// of other objects may still run inside them until the process ends.
std::map<std::string, std::unique_ptr<LoadedLibrary>> &Table() {
  static std::map<std::string, std::unique_ptr<LoadedLibrary>> table;
  return table;
}

// A first folder that is not absolute is skipped. `path` is written only on success.
void *OpenModule(const std::string &file, std::string &path, const std::string &firstFolder) {
  if (!firstFolder.empty() && firstFolder.front() == '/') {
    const std::string first = firstFolder + "/" + file;
    if (void *module = dlopen(first.c_str(), RTLD_NOW | RTLD_LOCAL)) {
      path = first;
      return module;
    }
  }
  InitAppDir();
  const std::string local = (AppDir() / file).string();
  if (void *module = dlopen(local.c_str(), RTLD_NOW | RTLD_LOCAL)) {
    path = local;
    return module;
  }
  if (void *module = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL)) {
    path = file;
    return module;
  }
  return nullptr;
}

XvidEntry Symbol(void *module, const char *name) {
  return reinterpret_cast<XvidEntry>(dlsym(module, name));
}

} // namespace

const XvidBinding *BindXvidLibrary(const std::string &file, int version,
                                   const std::string &firstFolder) {
  if (file.empty() || file.find('/') != std::string::npos) {
    return nullptr;
  }
  std::lock_guard lock(TableMutex());
  // The lookup inserts an empty slot, so a failed load must erase it and return at once: `slot`
  // refers to nothing after the erase.
  auto &slot = Table()[file];
  if (!slot) {
    std::string path;
    void *module = OpenModule(file, path, firstFolder);
    if (module == nullptr) {
      Table().erase(file);
      return nullptr;
    }
    auto lib = std::make_unique<LoadedLibrary>();
    lib->module = module;
    lib->binding.global = Symbol(module, "xvid_global");
    lib->binding.encore = Symbol(module, "xvid_encore");
    lib->binding.decore = Symbol(module, "xvid_decore");
    lib->binding.path = path;
    if (!lib->binding.global || !lib->binding.encore || !lib->binding.decore) {
      // Treated like a missing library.
      dlclose(module);
      Table().erase(file);
      return nullptr;
    }
    slot = std::move(lib);
  }
  // A failed initialisation leaves the library loaded, so the next call repeats only this step,
  // with its own `version`. After a success, later versions are ignored.
  if (!slot->initialised) {
    xvid_gbl_init_t init;
    std::memset(&init, 0, sizeof init);
    init.version = version;
    init.cpu_flags = 0; // automatic detection
    init.debug = 0;
    slot->initialised = slot->binding.global(nullptr, XVID_GBL_INIT, &init, nullptr) == 0;
    if (!slot->initialised) {
      return nullptr;
    }
  }
  return &slot->binding;
}

} // namespace zarvelin
