// The room document on disk: found, made from the template on a room's first turn,
// appended to from an answer's markers, and read into the prompt (with the documents of
// the rooms above).
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include "ai/turn/ai_turns.h"
#include "ai/turn/text_util.h"
#include "util/app_time.h"

namespace vq::app {

using namespace turn_text;

namespace {

std::optional<QString> readText(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
    return QString::fromUtf8(f.readAll());
}

// Written whole through a temporary file and a rename: a reader never sees half of it.
QString writeWhole(const QString& path, const QString& text) {
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly)) return f.errorString();
    if (f.write(text.toUtf8()) < 0) return f.errorString();
    if (!f.commit()) return f.errorString();
    return {};
}

Json textList(const QStringList& l) {
    Json a = Json::array();
    for (const QString& s : l) a.push_back(s.toStdString());
    return a;
}

QString folderOf(const ChatThread& thread) {
    return thread.folder.value_or(QString()).trimmed();
}

std::optional<QString> canonIn(const QString& folder) {
    if (folder.isEmpty()) return std::nullopt;
    for (const QString& name : canonFileNames()) {
        const QString p = folder + u'/' + name;
        if (QFileInfo(p).isFile()) return p;
    }
    return std::nullopt;
}

}  // namespace

std::optional<QString> AiTurns::findCanon(const ChatThread& thread) const {
    if (!thread.isRoom) return std::nullopt;
    return canonIn(folderOf(thread));
}

QCoro::Task<std::optional<QString>> AiTurns::ensureCanon(TurnRooms& store, ThreadPtr thread) {
    if (auto existing = findCanon(*thread)) co_return existing;
    const QString folder = folderOf(*thread);
    if (folder.isEmpty() || !QFileInfo(folder).isDir()) co_return std::nullopt;
    const QString path = folder + QStringLiteral("/main.md");
    const QString error = writeWhole(path, canonTemplate(dateStr(), thread->title));
    if (!error.isEmpty()) {
        log(u8("§0d 방 문서 생성 실패: ") + error);
        co_return std::nullopt;
    }
    const ChatMessage note(
        ChatRole::system,
        u8("📘 방 문서 생성: main.md (이 방의 기획서 — 결정·할 일·미해결이 대화에서 여기에 "
           "쌓입니다)"),
        store.now());
    store.store().editUnsaved(*thread, [&](ChatThread& t) { t.messages.append(note); });
    co_return path;
}

QCoro::Task<Json> AiTurns::applyCanonMarkers(ThreadPtr thread, CanonMarkers markers,
                                             std::optional<QString> sender) {
    Json marks = Json::object();
    const auto basis = markers.basis ? parseBasis(*markers.basis) : std::nullopt;
    if (basis) {
        marks["basis"] = (basis->first + u' ' + basis->second).trimmed().toStdString();
    } else {
        marks["noBasis"] = true;
        log(u8("§0d 근거 없음: 방 ") + thread->id + u8(" 턴에 ") +
            QString::fromLatin1(kBasisPrefix) + u8(" 없음"));
    }
    const bool anyValue = !markers[QString::fromLatin1(kDecisionPrefix)].isEmpty() ||
                          !markers[QString::fromLatin1(kTodoPrefix)].isEmpty() ||
                          !markers[QString::fromLatin1(kOpenPrefix)].isEmpty();
    if (!anyValue) co_return marks;
    const auto path = findCanon(*thread);
    if (!path) co_return marks;
    const auto doc = readText(*path);
    if (!doc) co_return marks;
    const QString speaker =
        sender && !sender->trimmed().isEmpty() ? shortDisplayName(*sender) : u8("사용자");
    const QString speakerTs = speaker + u' ' + QString::number(time_.nowSecs());
    const CanonApplied applied = applyCanonValues(*doc, markers, dateStr(), speakerTs, thread->id);
    if (applied.changed) {
        const QString error = writeWhole(*path, applied.doc);
        if (!error.isEmpty()) log(u8("§0d 방 문서 쓰기 실패: ") + error);
    }
    if (!applied.decisions.isEmpty()) marks["decisions"] = textList(applied.decisions);
    if (!applied.conflicts.isEmpty()) marks["conflicts"] = textList(applied.conflicts);
    if (applied.todos > 0) marks["todos"] = applied.todos;
    if (applied.opens > 0) marks["opens"] = applied.opens;
    co_return marks;
}

QString AiTurns::canonBlockFor(const TurnRooms& store, const ChatThread& thread) const {
    const auto path = findCanon(thread);
    if (!path) return {};
    const auto doc = readText(*path);
    if (!doc) return {};
    const QString folder = folderOf(thread);
    QString roomName = baseNameOf(folder);
    if (roomName.isEmpty()) roomName = QStringLiteral("room");
    const QString docs = RoomDirNames::of(thread.dirLang).docs;
    const QString output =
        store.isGuestRoom(thread.id)
            ? folder + u'/' + docs + u8("/<종류>")
            : folder + u'/' + roomName + QStringLiteral("-share/") + docs + u8("/<종류>");
    return canonPromptBlock(*doc, QFileInfo(*path).fileName(), output,
                            parentCanonBlockFor(store, thread));
}

// The rooms above are the store's own: a parent id another store holds names none here.
QString AiTurns::parentCanonBlockFor(const TurnRooms& store, const ChatThread& thread) const {
    QList<CanonAncestor> kept;
    std::optional<QString> parentId = thread.parentId;
    QStringList seen{thread.id};
    for (int depth = 0; depth < 4 && parentId && !seen.contains(*parentId); ++depth) {
        ThreadPtr parent = store.thread(*parentId);
        if (!parent) break;
        seen << parent->id;
        const QString folder = folderOf(*parent);
        if (const auto path = canonIn(folder)) {
            if (const auto doc = readText(*path)) {
                CanonAncestor a{parent->title, QFileInfo(*path).fileName(), *doc, std::nullopt};
                const QString rules = folder + QStringLiteral("/.vq/ai_rules.md");
                if (QFileInfo(rules).isFile()) a.rulesPath = rules;
                kept << a;
            }
        }
        parentId = parent->parentId;
    }
    return parentCanonBlock(kept);
}

}  // namespace vq::app
