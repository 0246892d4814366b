/*
 * Opens the client library and fills one function-pointer slot per entry point, from a shared
 * object or from a source the caller supplies. Construction runs the whole binding once and
 * records the outcome in DllLoaded, which callers must test through IsLoaded before they use a
 * slot.
 */
#include "PomraClient.h"

#include <dlfcn.h>

namespace {

// A shared object opened with dlopen. The handle serves only while the
// binding runs and is never closed: the library lives until the process ends.
class SharedObject final : public SymbolSource {
 public:
  explicit SharedObject(const std::string& path) : path_(path) {}
  bool open() override {
    // RTLD_NOW resolves the library's undefined functions here, so a missing one fails open()
    // instead of a later call.
    handle_ = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
    return handle_ != nullptr;
  }
  void* find(const char* name) override { return dlsym(handle_, name); }

 private:
  std::string path_;
  void* handle_ = nullptr;
};

}  // namespace

TPomraClient::TPomraClient(ShowMessage showMessage, std::string libraryPath)
    : libraryPath_(std::move(libraryPath)) {
  create(showMessage);
}

TPomraClient::TPomraClient(ShowMessage showMessage, SymbolSource& source) : source_(&source) {
  create(showMessage);
}

void TPomraClient::create(const ShowMessage& showMessage) {
  DllLoaded = false;
  if (LoadDll()) {
    DllLoaded = true;
  } else if (showMessage) {
    showMessage(kLoadErrorMessage);
  }
}

bool TPomraClient::LoadDll() {
  if (source_ != nullptr) return bindAll(*source_);
  SharedObject library(libraryPath_);
  return bindAll(library);
}

bool TPomraClient::bindAll(SymbolSource& source) {
  if (!source.open()) return false;
// One name serves as both slot and looked-up symbol, so the listed names must match the exports
// exactly.
#define POMRA_BIND(Name)                                    \
  {                                                         \
    void* address = source.find(#Name);                     \
    if (address == nullptr) return false;                   \
    Name = reinterpret_cast<pomra::api::Name##_fn>(address); \
  }
#define POMRA_OPERATION(Ret, Name, Params, Args) POMRA_BIND(Name)
#define POMRA_UNSUPPORTED(Name) POMRA_BIND(Name)
#include "pomra_entry_points.h"
#undef POMRA_BIND
  return true;
}
