#pragma once
// The answer of "/compute" and "/dispatch", streamed as lines of JSON
// ("application/x-ndjson"). While the run goes on, one line per report with the whole
// answer so far:
//   {"reply": text, "actions": [{"tool": …, "detail": …}, …]}
// and at its end one last line with "done": the answer ("/dispatch" adds the folder it
// ran in, empty when it had none)
//   {"reply": text, "actions": […], "cwd": folder, "done": true}
// or why the run failed (kColdRequired: a guest's warm run found its engine cold)
//   {"error": text, "done": true}
// The host writes each line through StreamLine::toLine(); a client cuts what it reads
// into lines with a StreamLineSplitter and reads each with StreamLine::fromLine(), which
// says what the line held and leaves what to do with it to the caller.
#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

#include "chat/ai_records.h"
#include "chat/room_api/wire.h"

namespace vq::app::room_api {

// The error of a guest's warm run whose engine is not resident.
inline constexpr char kColdRequired[] = "cold_required";

struct StreamLine {
    std::optional<QString> reply;
    std::optional<QList<AiAction>> actions;  // none: the line had no list
    std::optional<QString> cwd;
    std::optional<QString> error;
    bool done = false;

    // Read side only: what the line held that does not fit.
    QStringList unreadActions;     // why each action left out of `actions` did not read
    bool actionsNotAList = false;  // "actions" held neither a list nor null
    bool errorNotText = false;     // "error" held neither a text nor null; `error` is its JSON

    Json toJson() const;
    // The line as the host writes it, its newline included.
    QByteArray toLine() const;
    // What one line says, the blanks around it aside; none for a blank line, one that is
    // not JSON (bad UTF-8 included) and one that is not an object. A member of another
    // type counts as absent, but for the two the flags above report.
    static std::optional<StreamLine> fromLine(const QByteArray& line);
    bool operator==(const StreamLine&) const = default;
};

// Cuts a streamed answer into its lines as the bytes arrive: a line comes out whole, so a
// character cut between two reads is whole in it; a line longer than the cap is dropped
// whole (and counted).
class StreamLineSplitter {
  public:
    static constexpr qsizetype kLineCap = 8 * 1024 * 1024;
    // `lineCap` none: no line is too long.
    explicit StreamLineSplitter(std::optional<qsizetype> lineCap = kLineCap) : cap_(lineCap) {}
    // The complete lines in `bytes` (with what was held back), without their newlines.
    QList<QByteArray> feed(const QByteArray& bytes);
    // The last line when the stream ended without a newline.
    QList<QByteArray> finish();
    qsizetype dropped() const { return dropped_; }

  private:
    QByteArray held_;
    bool skipping_ = false;
    std::optional<qsizetype> cap_;
    qsizetype dropped_ = 0;
};

}  // namespace vq::app::room_api
