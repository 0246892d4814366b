// TPomraClient: the binding of the Pomra client library. It loads the library
// from its fixed path and binds every entry point by name, all or nothing.
#pragma once

#include <functional>
#include <string>

#include <QString>

#include "pomra_api.h"

// The modal message box through which the binding tells the operator that the
// library could not be loaded. The window passes a real one; tests answer it.
using ShowMessage = std::function<void(const QString& text)>;

// Where the binding finds entry points: a shared object on disk, or a test fake.
class SymbolSource {
 public:
  virtual ~SymbolSource() = default;
  // Loads the library; false when it cannot be loaded.
  virtual bool open() = 0;
  // The address of an entry point; null when the library lacks it.
  virtual void* find(const char* name) = 0;
};

inline constexpr const char* kLibraryPath = "/PomraForecourt/PomraClient.dll";
inline const QString kLoadErrorMessage = QStringLiteral("Erro carregando PomraClient.dll");

class TPomraClient {
 public:
  // Create: loads and binds the library at `libraryPath`; when that fails,
  // shows "Erro carregando PomraClient.dll" and leaves the object not loaded.
  explicit TPomraClient(ShowMessage showMessage, std::string libraryPath = kLibraryPath);
  // The same, binding from another source of entry points (tests).
  TPomraClient(ShowMessage showMessage, SymbolSource& source);

  TPomraClient(const TPomraClient&) = delete;
  TPomraClient& operator=(const TPomraClient&) = delete;

  // Loads the library and binds every entry point; true when all of it worked.
  // A missing entry point ends the binding: slots bound so far keep their
  // addresses, the rest stay null, and the library stays loaded.
  bool LoadDll();

  // True only when the library was loaded and every entry point bound.
  bool IsLoaded() const { return DllLoaded; }

 private:
  bool DllLoaded = false;
  std::string libraryPath_;
  SymbolSource* source_ = nullptr;

  void create(const ShowMessage& showMessage);
  bool bindAll(SymbolSource& source);

 public:
  // One operation slot per entry point, named exactly like it.
#define POMRA_OPERATION(Ret, Name, Params, Args) pomra::api::Name##_fn Name = nullptr;
#define POMRA_UNSUPPORTED(Name) pomra::api::Name##_fn Name = nullptr;
#include "pomra_entry_points.h"
};
