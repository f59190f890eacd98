// The bindings against stand-in libraries: the loader's message for a missing
// function, one release per result (also for text that is not UTF-8), and the worker's
// order, late answers and start failure.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <QElapsedTimer>

#include "ffi/mesh_core_bindings.h"
#include "ffi/mesh_core_isolate.h"
#include "qt_testutil.h"
#include "testutil.h"

using namespace vq::app;
using namespace std::chrono_literals;

namespace {

std::string fakeLib(const char* variant) {
    return vq::test::build_path(std::string("client/app/libfake_mesh_core_") + variant + ".so");
}

struct UseLibrary {
    explicit UseLibrary(const std::string& path) { qputenv("CORVANE_CORE_LIB", path.c_str()); }
    ~UseLibrary() { qunsetenv("CORVANE_CORE_LIB"); }
};

int counter(const char* name) {
    void* lib = ::dlopen(fakeLib("counting").c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!lib) return -1;
    auto fn = reinterpret_cast<int (*)()>(::dlsym(lib, name));
    int v = fn ? fn() : -1;
    ::dlclose(lib);
    return v;
}

}  // namespace

TEST(CoreBindings, MissingFunctionFailsTheLoadWithTheLoadersMessage) {
    UseLibrary use(fakeLib("nopublish"));
    try {
        MacosNative::load();
        FAIL() << "loaded without vq_talk_publish";
    } catch (const CoreLibraryError& e) {
        EXPECT_NE(std::string(e.what()).find("undefined symbol: vq_talk_publish"),
                  std::string::npos)
            << e.what();
    }
    UseLibrary none("/nonexistent/libmesh_core.so");
    EXPECT_THROW(MacosNative::load(), CoreLibraryError);
}

TEST(CoreBindings, EveryResultIsReleasedOnceAlsoWhenItIsNotUtf8) {
    UseLibrary use(fakeLib("counting"));
    auto n = MacosNative::load();
    const QString korean = QStringLiteral("{\"path\":\"/사진/여름\"}");
    EXPECT_TRUE(n->talkStatus(korean).contains(QStringLiteral("/사진/여름")));
    n->talkInit("/tmp");
    n->talkRegister("{}");
    n->talkUpdateListen("{}");
    n->talkRoomDeleted("{}");
    n->talkPending();
    n->talkSubmitResult("{}");
    n->shareRegister("{}");
    n->shareRemove("{}");
    n->talkSetFolderAcl("{}");
    n->setLogFile("/tmp/x");
    n->logLine("line");
    EXPECT_THROW(n->shareList(), CoreLibraryError);
    EXPECT_THROW(n->registerDevice("bad"), CoreLibraryError);
    const int handed = counter("vq_test_handed_out");
    EXPECT_EQ(handed, 12);
    EXPECT_EQ(counter("vq_test_freed"), handed);
}

TEST(CoreIsolate, RequestsAnswerInArrivalOrderAndLateAnswersAreDropped) {
    UseLibrary use(fakeLib("counting"));
    MeshCoreIsolate iso;
    std::vector<QString> done;
    auto run = [&](QString in) -> QCoro::Task<> {
        QString out = co_await iso.dispatch(MeshCoreFn::SignRelayServing, in);
        done.push_back(out);
    };
    // The first takes longest; the worker still answers them one after the other.
    auto a = run("300"), b = run("0"), c = run("1");
    ASSERT_TRUE(vq::test::qtWaitFor([&] { return done.size() == 3; }));
    EXPECT_TRUE(done[0].contains("\"echo\":\"300\""));
    EXPECT_TRUE(done[1].contains("\"echo\":\"0\""));
    EXPECT_TRUE(done[2].contains("\"echo\":\"1\""));

    bool timedOut = false;
    auto late = [&]() -> QCoro::Task<> {
        try {
            auto dispatchTask = iso.dispatch(MeshCoreFn::SignRelayServing, "400", 50ms);
            co_await std::move(dispatchTask);
        } catch (const CoreLibraryError&) {
            timedOut = true;
        }
    };
    EXPECT_TRUE(vq::test::qtRun(late()));
    EXPECT_TRUE(timedOut);
    // The next request gets its own answer, not the late one.
    auto next = vq::test::qtRun(iso.dispatch(MeshCoreFn::SignRelayServing, "2"));
    ASSERT_TRUE(next);
    EXPECT_TRUE(next->contains("\"echo\":\"2\"")) << next->toStdString();

    // A failing call answers this request and leaves the worker serving.
    auto failed = vq::test::qtRun(iso.dispatch(MeshCoreFn::IdentityImport, "bad"));
    ASSERT_TRUE(failed);
    EXPECT_TRUE(failed->contains("\"ok\":false")) << failed->toStdString();
    EXPECT_TRUE(failed->contains("not UTF-8"));
    auto after = vq::test::qtRun(iso.dispatch(MeshCoreFn::OpenBrowser, "x"));
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->contains("\"echo\":\"x\""));
}

TEST(CoreIsolate, WithoutALibraryEveryRequestFailsAfterTheReadyLimit) {
    UseLibrary use("/nonexistent/libmesh_core.so");
    MeshCoreIsolate iso(300ms);
    for (int i = 0; i < 2; ++i) {
        QElapsedTimer t;
        t.start();
        std::string failure;
        auto req = [&]() -> QCoro::Task<> {
            try {
                auto signRelayServingTask = iso.signRelayServing("{}");
                co_await std::move(signRelayServingTask);
            } catch (const CoreLibraryError& e) {
                failure = e.what();
            }
        };
        EXPECT_TRUE(vq::test::qtRun(req()));
        EXPECT_NE(failure.find("not ready"), std::string::npos) << failure;
        // The error names why the library did not open (the path it tried).
        EXPECT_NE(failure.find("/nonexistent/libmesh_core.so"), std::string::npos) << failure;
        // No retry of the start: each waits the limit again (Qt timers are coarse).
        EXPECT_GE(t.elapsed(), 250);
    }
    EXPECT_FALSE(iso.isReady());
}
