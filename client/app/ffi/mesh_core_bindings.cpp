#include "ffi/mesh_core_bindings.h"

#include <dlfcn.h>

#include <QStringDecoder>

#include <cstdlib>
#include <cstring>

namespace vq::app {

namespace ffi {

void* openCoreLibrary() {
    const QByteArray override = qgetenv("CORVANE_CORE_LIB");
    const QByteArray name = override.isEmpty() ? QByteArray("libmesh_core.so") : override;
    void* lib = ::dlopen(name.constData(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) throw CoreLibraryError(::dlerror());
    return lib;
}

void* symbol(void* lib, const char* name) {
    ::dlerror();
    void* s = ::dlsym(lib, name);
    if (!s) {
        const char* e = ::dlerror();
        throw CoreLibraryError(e ? e : (std::string("missing symbol ") + name));
    }
    return s;
}

QString consume(char* result, FreeFn release, const char* fn) {
    if (!result) throw CoreLibraryError(std::string(fn) + " returned no text");
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = utf8.decode(QByteArrayView(result, qsizetype(std::strlen(result))));
    const bool bad = utf8.hasError();
    release(result);
    if (bad) throw CoreLibraryError(std::string(fn) + " returned text that is not UTF-8");
    return text;
}

QString callStr(TextFn fn, FreeFn release, const QString& input, const char* name) {
    const QByteArray utf8 = input.toUtf8();
    // Our own copy: the library sees a NUL-terminated buffer that outlives the call.
    char* buf = static_cast<char*>(std::malloc(size_t(utf8.size()) + 1));
    if (!buf) throw CoreLibraryError("out of memory");
    std::memcpy(buf, utf8.constData(), size_t(utf8.size()));
    buf[utf8.size()] = '\0';
    char* result = fn(buf);
    std::free(buf);
    return consume(result, release, name);
}

}  // namespace ffi

// In the order the library contract lists them.
struct MacosNative::Fns {
    void* wgGenerateKeypair;
    void* dpStartMacos;
    void* dpSetPeers;
    void* dpWgInfo;
    void* dpSetVpnConsume;
    void* dpSetExitGateway;
    void* dpStop;
    void* dpNetworkChanged;
    ffi::TextFn registerDevice;
    void* resolveIdentity;
    void* submitUserKeyAdd;
    void* oidcLogin;
    ffi::FreeFn freeString;
    ffi::VoidFn setLogFile;
    ffi::VoidFn log;
    ffi::TextFn talkInit;
    ffi::TextFn talkStatus;
    void* talkPublish;
    void* talkFollowup;
    void* talkClose;
    ffi::TextFn talkRoomDeleted;
    ffi::TextFn talkRegister;
    void* talkUnregister;
    ffi::TextFn talkUpdateListen;
    ffi::NoArgFn talkPending;
    ffi::TextFn talkSubmitResult;
    ffi::NoArgFn shareList;
    ffi::TextFn shareRegister;
    ffi::TextFn shareRemove;
    ffi::TextFn talkSetFolderAcl;
};

std::unique_ptr<MacosNative> MacosNative::load() {
    void* lib = ffi::openCoreLibrary();
    auto sym = [lib](const char* n) { return ffi::symbol(lib, n); };
    auto fns = std::make_shared<Fns>();
    fns->wgGenerateKeypair = sym("vq_wg_generate_keypair");
    fns->dpStartMacos = sym("vq_dp_start_macos");
    fns->dpSetPeers = sym("vq_dp_set_peers");
    fns->dpWgInfo = sym("vq_dp_wg_info");
    fns->dpSetVpnConsume = sym("vq_dp_set_vpn_consume");
    fns->dpSetExitGateway = sym("vq_dp_set_exit_gateway");
    fns->dpStop = sym("vq_dp_stop");
    fns->dpNetworkChanged = sym("vq_dp_network_changed");
    fns->registerDevice = reinterpret_cast<ffi::TextFn>(sym("vq_register_device"));
    fns->resolveIdentity = sym("vq_resolve_identity");
    fns->submitUserKeyAdd = sym("vq_submit_user_key_add");
    fns->oidcLogin = sym("vq_oidc_login");
    fns->freeString = reinterpret_cast<ffi::FreeFn>(sym("vq_free_string"));
    fns->setLogFile = reinterpret_cast<ffi::VoidFn>(sym("vq_set_log_file"));
    fns->log = reinterpret_cast<ffi::VoidFn>(sym("vq_log"));
    fns->talkInit = reinterpret_cast<ffi::TextFn>(sym("vq_talk_init"));
    fns->talkStatus = reinterpret_cast<ffi::TextFn>(sym("vq_talk_status"));
    fns->talkPublish = sym("vq_talk_publish");
    fns->talkFollowup = sym("vq_talk_followup");
    fns->talkClose = sym("vq_talk_close");
    fns->talkRoomDeleted = reinterpret_cast<ffi::TextFn>(sym("vq_talk_room_deleted"));
    fns->talkRegister = reinterpret_cast<ffi::TextFn>(sym("vq_talk_register"));
    fns->talkUnregister = sym("vq_talk_unregister");
    fns->talkUpdateListen = reinterpret_cast<ffi::TextFn>(sym("vq_talk_update_listen"));
    fns->talkPending = reinterpret_cast<ffi::NoArgFn>(sym("vq_talk_pending"));
    fns->talkSubmitResult = reinterpret_cast<ffi::TextFn>(sym("vq_talk_submit_result"));
    fns->shareList = reinterpret_cast<ffi::NoArgFn>(sym("vq_share_list"));
    fns->shareRegister = reinterpret_cast<ffi::TextFn>(sym("vq_share_register"));
    fns->shareRemove = reinterpret_cast<ffi::TextFn>(sym("vq_share_remove"));
    fns->talkSetFolderAcl = reinterpret_cast<ffi::TextFn>(sym("vq_talk_set_folder_acl"));
    std::unique_ptr<MacosNative> n(new MacosNative);
    n->fns_ = std::move(fns);
    return n;
}

#define VQ_TEXT_CALL(method, field, cname)                             \
    QString MacosNative::method(const QString& in) {                   \
        return ffi::callStr(fns_->field, fns_->freeString, in, cname); \
    }
VQ_TEXT_CALL(registerDevice, registerDevice, "vq_register_device")
VQ_TEXT_CALL(talkInit, talkInit, "vq_talk_init")
VQ_TEXT_CALL(talkStatus, talkStatus, "vq_talk_status")
VQ_TEXT_CALL(talkRoomDeleted, talkRoomDeleted, "vq_talk_room_deleted")
VQ_TEXT_CALL(talkRegister, talkRegister, "vq_talk_register")
VQ_TEXT_CALL(talkUpdateListen, talkUpdateListen, "vq_talk_update_listen")
VQ_TEXT_CALL(talkSubmitResult, talkSubmitResult, "vq_talk_submit_result")
VQ_TEXT_CALL(shareRegister, shareRegister, "vq_share_register")
VQ_TEXT_CALL(shareRemove, shareRemove, "vq_share_remove")
VQ_TEXT_CALL(talkSetFolderAcl, talkSetFolderAcl, "vq_talk_set_folder_acl")
#undef VQ_TEXT_CALL

QString MacosNative::talkPending() {
    return ffi::consume(fns_->talkPending(), fns_->freeString, "vq_talk_pending");
}

QString MacosNative::shareList() {
    return ffi::consume(fns_->shareList(), fns_->freeString, "vq_share_list");
}

void MacosNative::setLogFile(const QString& path) {
    fns_->setLogFile(path.toUtf8().constData());
}

void MacosNative::logLine(const QString& line) {
    fns_->log(line.toUtf8().constData());
}

std::unique_ptr<MeshCoreBindings> MeshCoreBindings::load() {
    void* lib = ffi::openCoreLibrary();
    auto text = [lib](const char* n) { return reinterpret_cast<ffi::TextFn>(ffi::symbol(lib, n)); };
    std::unique_ptr<MeshCoreBindings> b(new MeshCoreBindings);
    b->lib_ = lib;
    b->register_ = text("vq_register_device");
    b->resolve_ = text("vq_resolve_identity");
    b->userKey_ = text("vq_submit_user_key_add");
    b->oidc_ = text("vq_oidc_login");
    b->sign_ = text("vq_sign_relay_serving");
    b->export_ = text("vq_identity_export");
    b->import_ = text("vq_identity_import");
    b->free_ = reinterpret_cast<ffi::FreeFn>(ffi::symbol(lib, "vq_free_string"));
    return b;
}

QString MeshCoreBindings::registerDevice(const QString& in) {
    return ffi::callStr(register_, free_, in, "vq_register_device");
}
QString MeshCoreBindings::resolveIdentity(const QString& in) {
    return ffi::callStr(resolve_, free_, in, "vq_resolve_identity");
}
QString MeshCoreBindings::submitUserKeyAdd(const QString& in) {
    return ffi::callStr(userKey_, free_, in, "vq_submit_user_key_add");
}
QString MeshCoreBindings::oidcLogin(const QString& in) {
    return ffi::callStr(oidc_, free_, in, "vq_oidc_login");
}
QString MeshCoreBindings::signRelayServing(const QString& in) {
    return ffi::callStr(sign_, free_, in, "vq_sign_relay_serving");
}
QString MeshCoreBindings::identityExport(const QString& in) {
    return ffi::callStr(export_, free_, in, "vq_identity_export");
}
QString MeshCoreBindings::identityImport(const QString& in) {
    return ffi::callStr(import_, free_, in, "vq_identity_import");
}
QString MeshCoreBindings::openBrowser(const QString& in) {
    if (!browser_) browser_ = reinterpret_cast<ffi::TextFn>(ffi::symbol(lib_, "vq_open_browser"));
    return ffi::callStr(browser_, free_, in, "vq_open_browser");
}

QString MeshCoreBindings::call(MeshCoreFn fn, const QString& in) {
    switch (fn) {
        case MeshCoreFn::RegisterDevice:
            return registerDevice(in);
        case MeshCoreFn::ResolveIdentity:
            return resolveIdentity(in);
        case MeshCoreFn::SubmitUserKeyAdd:
            return submitUserKeyAdd(in);
        case MeshCoreFn::OidcLogin:
            return oidcLogin(in);
        case MeshCoreFn::SignRelayServing:
            return signRelayServing(in);
        case MeshCoreFn::IdentityExport:
            return identityExport(in);
        case MeshCoreFn::IdentityImport:
            return identityImport(in);
        case MeshCoreFn::OpenBrowser:
            return openBrowser(in);
    }
    throw CoreLibraryError("unknown core function");
}

}  // namespace vq::app
