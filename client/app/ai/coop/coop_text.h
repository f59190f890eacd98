#pragma once
// The texts of AI work between devices, without any state: the marker lines an answer
// ends with to ask the other devices' AIs (a query) or have work done there (an order),
// who an order addresses, the labels and prompts of the exchange, the synthesis
// instruction, the reader of a streamed dispatch answer and the bodies the room host
// takes from answering devices.
//
//   "@@ai_query: <text>"            a query to every other AI of the room
//   "@@ai_query?: <text>"           the same, proposed: the user confirms it
//   "@@ai_order@a,b: <text>"        an order for the bots named a and b (none: every bot)
//   "@@ai_order@방:<sub>: <text>"   an order for the sub-room <sub> of the room
//
// Only the first marker line of each kind counts; its text runs to the end of the answer.
// Markers are looked for in the answer's cleaned text (cleanAnswerText), the text that is
// stored and that later prompts read, and what these functions give back is cleaned too.
#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

#include <nlohmann/json.hpp>

#include "chat/ai_records.h"
#include "chat/room_api/stream.h"
#include "i18n/tr.h"

namespace vq::app {

// An e-mail as rooms compare them: trimmed, lower-cased.
inline QString normEmail(const QString& s) {
    return s.trimmed().toLower();
}

struct QuerySplit {
    QString head;  // what stays visible
    std::optional<QString> query;
    bool ask = false;  // proposed only ("?")
};

struct OrderSplit {
    QString head;
    std::optional<QString> order;
    QStringList targets;
    bool ask = false;
};

// An answer as it is kept: every line break a reader takes for one (CR LF, CR, VT, FF,
// NEL, LS, PS) becomes "\n"; the other control characters but tab go.
QString cleanAnswerText(const QString& text);
// Whether the cleaned answer holds a query or order marker line.
bool holdsAiMarker(const QString& text);
QuerySplit splitAiQueryMarker(const QString& text);
OrderSplit splitAiOrderMarker(const QString& text);
// The cleaned text without any marker line.
QString stripAiQueryMarker(const QString& text);
// Whether a device (its name, its owner's e-mail) is one an order's targets address.
bool orderTargets(const QStringList& targets, const QString& deviceName, const QString& email);
// The sub-room a room order goes to, or none for an order to devices.
std::optional<QString> roomOrderTarget(const QStringList& targets);

inline QString orderLiveTag(const QString& qid) {
    return QStringLiteral("o:") + qid;
}
QString orderLiveLabel(const QString& label, bool isOrder);
// "<short name>의 AI" in the current language.
QString humanAiLabel(const QString& email);
QString roomOrderLabel(const QString& roomTitle);

// The prompt of a bot that answers a query or carries out an order.
QString aiQueryBotPrompt(const QString& base, const QString& botName, const QString& qid,
                         const QString& text);
QString aiOrderBotPrompt(const QString& base, const QString& botName, const QString& qid,
                         const QString& text);
// The notes below land in rooms that members of other accounts read: each is written in
// the language of the device that writes it (a Korean device's are the texts they always were).
QString aiOrderProgressText(const QString& devName, const QString& qid);
QString roomFolderCwdNote(const QString& folder);
QString emptyBotAnswerText();
// What a room shows for an answer that came empty.
QString emptyAnswerText();
// What an answer whose only content was a marker line shows: the query or order goes to
// the room's other AIs (`ask`: once the user confirms it).
QString markerRestText(bool order, bool ask);
// A room order whose sub-room is not there (`subRooms`: the room's own), a sub-room turn
// that failed, and an answer of a sub-room whose background job still runs.
QString noSubRoomNote(const QString& name, const QStringList& subRooms);
QString subRoomTurnFailedText(const QString& error);
QString subRoomInProgressNote();
// What the answer of a turn another account asked for says in place of its marker lines.
QString otherAccountCoopNote();
// An answer for a room of another account's host, as much of it as that host keeps of
// one message of this account: a longer one goes as its beginning, and says so.
QString answerForOtherHost(const QString& text);
// What a synthesis that read another account's answer says in place of its marker lines.
QString otherAccountSynthesisNote();
QString botFailText(const QString& botName, bool order, const QString& error);

// What the synthesis turn is told: the exchange as it ended.
struct SynthesisInput {
    QString qid;
    QString query;
    bool order = false;
    bool roomOrder = false;
    int hop = 0;
    QStringList targets;
    QStringList subRooms;  // titles of the room's sub-rooms (room orders)
    QStringList expected;
    QList<QPair<QString, QString>> answers;  // label → latest answer
    QStringList declined;
    QStringList finals;
};
// The label a synthesis starts with; isSynthesisText: a text starts with the label of
// either kind in any language (the room's host may write in another than this device).
QString synthesisLabel(bool order);
bool isSynthesisText(const QString& text);
QString synthesisInstruction(const SynthesisInput& in);
// The answer as it is stored: the label in front when the AI left it out.
QString labelledSynthesis(const QString& reply, const QString& label);
QString synthesisFailText(const QString& label, const QString& error, const QStringList& answered,
                          const QStringList& unanswered);
// The note of an exchange the user stopped collecting, and whether a text is one (in any
// language).
QString collectionStoppedText(bool order, const QString& qid);
bool isCollectionStoppedText(const QString& text);

// One line of a streamed dispatch answer, read as the room's text: its bytes decoded
// whole (a bad sequence as U+FFFD), the blanks around it dropped; none for a line that is
// blank, not JSON or not an object. An "error" that is not a text is its JSON.
std::optional<room_api::StreamLine> readDispatchLine(const QByteArray& line);

}  // namespace vq::app
