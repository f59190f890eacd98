#pragma once
// The room channel's settings as the app reads them back from "config.toml" (the core
// library writes the file when the app registers the channel), and the decision whether
// a registration is owed. One setting a line, `key = value`; "#" starts a comment line.
//
//   listen     = "[fd2f:…:5]:9101"              this device's overlay address
//   sync_peers = "[fd2f:…:7]:9101,[…]:9101"     peers, or ["a", "b"]; never removed here
//
// Addresses keep the text they were written in: only brackets and blanks are evened
// out, so a compressed and a full writing of one address differ.
#include <QString>
#include <QStringList>

#include <optional>

namespace vq::app::rooms {

inline constexpr int kTalkPort = 9101;

QString normalizeTalkPeer(const QString& peer);
QStringList parseTomlPeerList(const QString& value);
QString canonListen(const QString& list);

QString defaultTalkAiCommand();

struct TalkConfigFile {
    QString role = QStringLiteral("central");
    QString project;
    QString aiCommand;
    std::optional<QString> listen;
    QStringList peers;  // in file order, each once
    // The list held a peer twice, or one in another form than its normalised one.
    bool stale = false;
};

// Reads the file's text; anything unreadable is skipped line by line.
TalkConfigFile readTalkConfig(const QString& text);

struct TalkPlan {
    bool unchanged = false;
    QString role, project, aiCommand, listen;
    QStringList peers;
};

// What to register: the file's peers followed by the wanted ones not yet in them.
// `file` is none when there is no file.
TalkPlan planTalkRegistration(const std::optional<TalkConfigFile>& file, const QString& listen,
                              const QStringList& wantedPeers);

}  // namespace vq::app::rooms
