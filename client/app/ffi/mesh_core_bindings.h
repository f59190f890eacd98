#pragma once
// Bindings to libmesh_core, the core library the app loads by name ("libmesh_core.so",
// found through the run path; CORVANE_CORE_LIB names another file for tests).
//
// Text convention at the boundary: the input is copied into a NUL-terminated UTF-8
// buffer that the app owns and frees after the call; the result belongs to the library,
// is decoded strictly as UTF-8 and handed back to vq_free_string exactly once, also when
// decoding fails (which then raises CoreLibraryError).
//
// MacosNative serves the event loop (quick calls); MeshCoreBindings serves the worker
// of mesh_core_isolate.h. Both look up their functions when created: one missing
// function fails the whole object with the loader's message.
#include <QString>

#include <memory>
#include <stdexcept>

namespace vq::app {

class CoreLibraryError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

namespace ffi {

using TextFn = char* (*)(const char*);
using NoArgFn = char* (*)();
using VoidFn = void (*)(const char*);
using FreeFn = void (*)(char*);

// The library handle (never closed); throws with dlerror()'s text.
void* openCoreLibrary();
// A symbol of it; throws with dlerror()'s text.
void* symbol(void* lib, const char* name);
// Decodes a result and returns it to the library; throws on NULL or bad UTF-8.
QString consume(char* result, FreeFn release, const char* fn);
// The whole convention for a text-in, text-out function.
QString callStr(TextFn fn, FreeFn release, const QString& input, const char* name);

}  // namespace ffi

class MacosNative {
  public:
    // Opens the library and looks up all 30 functions; throws CoreLibraryError.
    static std::unique_ptr<MacosNative> load();

    QString registerDevice(const QString& request);
    void setLogFile(const QString& path);
    void logLine(const QString& line);
    QString talkInit(const QString& dir);
    QString talkStatus(const QString& json);
    QString talkRoomDeleted(const QString& json);
    QString talkRegister(const QString& json);
    QString talkUpdateListen(const QString& json);
    QString talkPending();
    QString talkSubmitResult(const QString& json);
    QString shareList();
    QString shareRegister(const QString& json);
    QString shareRemove(const QString& json);
    QString talkSetFolderAcl(const QString& json);

  private:
    MacosNative() = default;
    struct Fns;
    std::shared_ptr<const Fns> fns_;
};

// The worker's functions, by their request number.
enum class MeshCoreFn {
    RegisterDevice = 0,
    ResolveIdentity = 1,
    SubmitUserKeyAdd = 2,
    OidcLogin = 3,
    SignRelayServing = 4,
    IdentityExport = 5,
    IdentityImport = 6,
    OpenBrowser = 7,
};

class MeshCoreBindings {
  public:
    static std::unique_ptr<MeshCoreBindings> load();

    QString registerDevice(const QString& in);
    QString resolveIdentity(const QString& in);
    QString submitUserKeyAdd(const QString& in);
    QString oidcLogin(const QString& in);
    QString signRelayServing(const QString& in);
    QString identityExport(const QString& in);
    QString identityImport(const QString& in);
    // vq_open_browser is looked up at the first call and kept.
    QString openBrowser(const QString& in);

    QString call(MeshCoreFn fn, const QString& in);

  private:
    MeshCoreBindings() = default;
    void* lib_ = nullptr;
    ffi::FreeFn free_ = nullptr;
    ffi::TextFn register_ = nullptr, resolve_ = nullptr, userKey_ = nullptr, oidc_ = nullptr,
                sign_ = nullptr, export_ = nullptr, import_ = nullptr, browser_ = nullptr;
};

}  // namespace vq::app
