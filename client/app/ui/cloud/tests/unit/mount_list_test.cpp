// The network-drive list with a manual clock, a fake share listing and a fake mounter.
#include <gtest/gtest.h>

#include <QPointer>
#include <QSignalSpy>
#include <QTest>

#include "cloud_test_util.h"
#include "fake_cloud_backend.h"
#include "qt_testutil.h"
#include "ui/cloud/cloud_widgets.h"
#include "ui/cloud/mount_list.h"
#include "ui/shot.h"
#include "ui/vq_label.h"
#include "ui/vq_toast.h"
#include "ui/vq_ui_kit.h"
#include "util/overlay_address.h"

using namespace vq::app;
using namespace vq::app::cloud;
using namespace vq::app::cloud::test;
using vq::test::qtRun;
using vq::test::qtWaitFor;

namespace {

constexpr qint64 kVid = 0x0201;  // 100.64.2.1

struct Drives {
    std::shared_ptr<FakeCloudBackend> backend = std::make_shared<FakeCloudBackend>();
    std::unique_ptr<MountList> list;
    QStringList toasts;
    QString ipv4 = overlayAddressFor(kVid);
    QString ula = ulaForVid(kVid);

    Drives() {
        backend->snap.myOverlayIpv4 = QStringLiteral("100.64.0.1");
        coordinator::RemoteDevice d;
        d.virtualId = kVid;
        d.deviceName = QStringLiteral("studio");
        d.ipv4 = overlayAddressFor(kVid);
        d.lastSeenAgoSecs = 2;
        backend->snap.devices = {d};
        vq::setVqToastObserver([this](const QString& t, bool) { toasts.append(t); });
    }
    ~Drives() { vq::setVqToastObserver({}); }
    void open() {
        list = std::make_unique<MountList>(backend);
        list->resize(460, 300);
        list->show();
    }
    // Runs the pass the clock or a change started, to its end.
    void settle(int passes) {
        ASSERT_TRUE(qtWaitFor([&] { return list->passes() >= passes && !list->passRunning(); }));
    }
    QString status() const { return list->card(ipv4)->status->text(); }
    // The device answers on its ULA that it shares "Photos"; the list's first pass is over.
    void openSharingPhotos() {
        backend->fakeLister.answers[ula] = FakeLister::Answer{207, {QStringLiteral("Photos")}};
        open();
        settle(1);
    }
};

TEST(MountList, ADeviceThatAnsweredOnceThenFailsShowsNoFolders) {
    LangScope en(vq::AppLang::en);
    Drives t;
    t.openSharingPhotos();
    EXPECT_EQ(t.status(), QStringLiteral("Shared folder: Photos"));
    EXPECT_EQ(t.backend->fakeLister.asked, QStringList{t.ula});
    EXPECT_EQ(t.backend->fakeLister.limits.first().connectMs, 4000);
    EXPECT_EQ(t.backend->fakeLister.limits.first().answerMs, 6000);
    ASSERT_TRUE(t.list->card(t.ipv4)->connectButton);

    // The device stops answering: the list stays for two passes, then it is empty.
    t.backend->fakeLister.answers.clear();
    t.backend->fakeLister.asked.clear();
    for (int pass = 2; pass <= 4; ++pass) {
        t.backend->clock.advance(30'000);
        t.settle(pass);
        if (pass < 4) {
            EXPECT_EQ(t.status(), QStringLiteral("Shared folder: Photos"));
        }
    }
    EXPECT_EQ(t.status(), QStringLiteral("No folders shared"));
    EXPECT_FALSE(t.list->card(t.ipv4)->connectButton);
    // Each pass: the host that answered before first, twice; then the dial address, twice.
    EXPECT_EQ(t.backend->fakeLister.asked.mid(0, 4), (QStringList{t.ula, t.ula, t.ipv4, t.ipv4}));
    EXPECT_EQ(t.backend->fakeLister.asked.size(), 12);
}

TEST(MountList, ADeviceThatNeverAnsweredSaysSoAndRefusalsAreNoShares) {
    LangScope en(vq::AppLang::en);
    Drives t;
    t.open();
    t.settle(1);
    EXPECT_EQ(t.status(),
              QStringLiteral(
                  "No response — couldn't reach the device (different from having no shares)"));
    // A 403 is an answer with no shares, not a failure.
    t.backend->fakeLister.answers[t.ula] = FakeLister::Answer{403, {}};
    t.backend->clock.advance(30'000);
    t.settle(2);
    EXPECT_EQ(t.status(), QStringLiteral("No folders shared"));
    // Offline outranks everything.
    t.backend->snap.devices[0].lastSeenAgoSecs = 300;
    t.backend->emitChanged();
    EXPECT_EQ(t.status(), QStringLiteral("Offline — you can connect once the device is on"));
}

TEST(MountList, ProbesOnlyWhileTheSectionShowsAndTheAppIsInFront) {
    Drives t;
    t.backend->shown = false;
    t.open();
    EXPECT_FALSE(t.list->probing());
    t.backend->clock.advance(120'000);
    EXPECT_TRUE(t.backend->fakeLister.asked.isEmpty());

    t.backend->setShown(true);  // probes at once
    EXPECT_TRUE(t.list->probing());
    t.settle(1);
    t.backend->clock.advance(30'000);
    t.settle(2);
    t.backend->setActive(false);
    EXPECT_FALSE(t.list->probing());
    t.backend->clock.advance(300'000);
    EXPECT_EQ(t.list->passes(), 2);
    t.backend->setActive(true);
    t.settle(3);
    t.backend->setShown(false);
    t.backend->clock.advance(300'000);
    EXPECT_EQ(t.list->passes(), 3);

    // A new set of online devices probes at once; the same set does not.
    t.backend->setShown(true);
    t.settle(4);
    t.backend->emitChanged();
    EXPECT_FALSE(t.list->passRunning());
    EXPECT_EQ(t.list->passes(), 4);
    coordinator::RemoteDevice other;
    other.virtualId = 0x0202;
    other.lastSeenAgoSecs = 1;
    t.backend->snap.devices.append(other);
    t.backend->emitChanged();
    t.settle(5);
}

TEST(MountList, AnIpv6HostFallsBackToIpv4AndItsTextIsNotShown) {
    LangScope en(vq::AppLang::en);
    Drives t;
    t.openSharingPhotos();
    // The probe's host (the ULA) is refused without running anything; the IPv4 mounts.
    EXPECT_EQ(*qtRun(t.list->mountWebdav(t.ula)),
              QStringLiteral(
                  "macOS can't mount a network drive over an IPv6 address (retrying with v4)"));
    EXPECT_TRUE(t.backend->fakeMounter.mounts.isEmpty());
    t.list->card(t.ipv4)->connectButton->click();
    ASSERT_TRUE(qtWaitFor([&] { return t.list->card(t.ipv4)->openButton != nullptr; }));
    EXPECT_EQ(t.backend->fakeMounter.mounts, QStringList{t.ipv4});
    EXPECT_FALSE(t.list->card(t.ipv4)->error);
    EXPECT_EQ(t.toasts,
              QStringList{QStringLiteral("studio's shared folder is connected as a drive")});
    vq::shot(t.list.get(), QStringLiteral("mount-list-connected"));

    // Open finds the volume and opens it.
    qtRun(t.list->openDrive(QStringLiteral("studio"), t.ipv4, t.ipv4));
    EXPECT_TRUE(
        t.backend->calls.contains(QStringLiteral("open /home/u/.corvane-drives/") + t.ipv4));

    // The volume went away behind our back: disconnecting is silent and succeeds.
    t.backend->fakeMounter.volumes.clear();
    t.list->card(t.ipv4)->disconnectButton->click();
    ASSERT_TRUE(qtWaitFor([&] { return t.list->card(t.ipv4)->connectButton != nullptr; }));
    EXPECT_TRUE(t.backend->fakeMounter.unmounts.isEmpty());
    EXPECT_FALSE(t.list->card(t.ipv4)->error);
    EXPECT_EQ(t.toasts.last(), QStringLiteral("Disconnected studio"));
    // Opening without a volume says so.
    EXPECT_EQ(*qtRun(t.list->openMounted(t.ipv4)),
              QStringLiteral("Mounted volume not found — disconnect and connect again"));
}

TEST(MountList, MountFailuresEndAsTheCardsErrorWithRetry) {
    LangScope en(vq::AppLang::en);
    Drives t;
    t.backend->fakeLister.answers[t.ipv4] =
        FakeLister::Answer{207, {QStringLiteral("A"), QStringLiteral("B")}};
    webdav::MountOutcome failed;
    failed.exitCode = 32;
    failed.output =
        QStringLiteral("mount.davfs: mounting failed; the server does not support WebDAV");
    t.backend->fakeMounter.mountAnswers[t.ipv4] = failed;
    t.open();
    t.settle(1);
    EXPECT_EQ(t.status(), QStringLiteral("2 shared folders · A, B"));
    t.list->card(t.ipv4)->connectButton->click();
    ASSERT_TRUE(qtWaitFor([&] { return t.list->card(t.ipv4)->error != nullptr; }));
    EXPECT_EQ(t.list->card(t.ipv4)->error->text(), failed.output);
    ASSERT_TRUE(t.list->card(t.ipv4)->retryButton);
    vq::shot(t.list.get(), QStringLiteral("mount-list-error"));
    // Silent failure: the exit code is all there is.
    failed.output.clear();
    t.backend->fakeMounter.mountAnswers[t.ipv4] = failed;
    t.list->card(t.ipv4)->retryButton->click();
    ASSERT_TRUE(qtWaitFor([&] {
        auto* c = t.list->card(t.ipv4);
        return c->error && c->error->text() == QStringLiteral("mount volume failed (exit 32)");
    }));
    EXPECT_TRUE(t.toasts.isEmpty());
}

// A click is a press and a release on one button. The state changes every few seconds
// (each tick's peers) and the probe runs every 30 s; a card built again for a change it
// does not show would take the press with it.
TEST(MountList, AClickOutlivesChangesTheCardDoesNotShow) {
    LangScope en(vq::AppLang::en);
    Drives t;
    t.openSharingPhotos();
    QPointer<DeviceMountCard> card = t.list->card(t.ipv4);
    QPointer<vq::VqBtn> connect = card->connectButton;
    ASSERT_TRUE(connect);
    const QPoint middle = connect->rect().center();

    QTest::mousePress(connect, Qt::LeftButton, {}, middle);
    t.backend->snap.devices[0].lastSeenAgoSecs = 3;  // still online: the card reads the same
    t.backend->emitChanged();
    t.backend->clock.advance(30'000);  // a probe pass with the same answer
    t.settle(2);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);  // a rebuild's leftovers
    ASSERT_TRUE(connect) << "the card was built again under the press";
    EXPECT_EQ(t.list->card(t.ipv4), card.data());
    QTest::mouseRelease(connect, Qt::LeftButton, {}, middle);
    ASSERT_TRUE(qtWaitFor([&] { return t.list->card(t.ipv4)->openButton != nullptr; }));
    EXPECT_EQ(t.backend->fakeMounter.mounts, QStringList{t.ipv4});
    EXPECT_EQ(t.toasts,
              QStringList{QStringLiteral("studio's shared folder is connected as a drive")});

    // What a card shows changes it: a new name, the device going offline.
    t.backend->snap.devices[0].deviceName = QStringLiteral("studio-2");
    t.backend->emitChanged();
    EXPECT_EQ(t.list->card(t.ipv4)->name->text(), QStringLiteral("studio-2"));
    t.backend->snap.devices[0].lastSeenAgoSecs = 300;
    t.backend->emitChanged();
    EXPECT_EQ(t.status(), QStringLiteral("Offline — you can connect once the device is on"));
}

TEST(MountList, NoFolderPeerShowsThePanel) {
    LangScope en(vq::AppLang::en);
    Drives t;
    t.backend->snap.devices[0].sharedFromAccount = 9;  // shared to us without folder access
    t.open();
    EXPECT_TRUE(t.list->cards().isEmpty());
    const auto labels = t.list->findChildren<vq::VqLabel*>();
    ASSERT_FALSE(labels.isEmpty());
    EXPECT_EQ(labels.first()->text(),
              QStringLiteral("No other devices registered on your account."));
}

}  // namespace
