#pragma once
// The composer: the field with its keys, the chips of quotes and files waiting to be
// sent, the "@" picker of rooms, the send or attach button, the attach sheet, the drop
// target over the whole pane, pasting of files and images, the AI badge of rooms, the
// recording bar, and the bars that replace it in guest rooms that cannot be written to.
//
//   addWriting(builders, deps);   // before panes are built: composer, find bar, model sheet
//
// One unsent draft per thread lives in the composers' shared model (ComposerDrafts);
// the pane the user types in owns the drafts, the others mirror them. Nothing rewrites
// the field while an input method composes (a non-empty preedit), and a caret that a
// composition leaves inside the text moves back to the end once.

#include <QPlainTextEdit>
#include <QPointer>
#include <QWidget>

#include <memory>
#include <optional>

#include "ui/chat/composer/composer_drafts.h"
#include "ui/chat/composer/composer_port.h"

class QStackedLayout;
class QVBoxLayout;

namespace vq::app {
class AppTime;
}

namespace vq {
class VqWrapLayout;
}

namespace vq::chat {

class ChatPane;
struct PaneBuilders;
class Composer;
class MentionPicker;
class RecordingBar;
class VoiceBar;
class VoiceDictation;

// Everything the writing parts of a pane share; one for the program.
struct WritingDeps {
    std::shared_ptr<ComposerPort> port;
    // The drafts and quotes of the service the port shows, shared by its composers.
    std::shared_ptr<ComposerDrafts> drafts = std::make_shared<ComposerDrafts>();
    std::shared_ptr<AttachPicker> picker;
    // May be null: no recording ("Record" is not offered).
    QPointer<MeetingRecorderPort> recorder;
    std::shared_ptr<SpeechRecognizer> speech;
    // May be null: no upload approvals (this device hosts nothing).
    QPointer<UploadGatePort> gate;
    // Where pasted images are written (a per-user folder is made inside).
    QString cacheDir;
    // The application directory ("vq_chat_voice_mode" lives there).
    QString supportDir;
    app::AppTime* time = nullptr;
    // The newest composer takes the recorder's one-hour parts.
    QPointer<Composer> partTaker;
};

// Puts the composer, the find bar, the model sheet, the typing bubble's model icon and
// the upload approvals into every pane built over `builders`.
void addWriting(PaneBuilders& builders, std::shared_ptr<WritingDeps> deps);

// The text field: our keys first, the input method's preedit tracked.
class ComposerField : public QPlainTextEdit {
    Q_OBJECT
  public:
    explicit ComposerField(Composer& composer, QWidget* parent);
    bool composing() const { return !preedit_.isEmpty(); }
    QString preedit() const { return preedit_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    int lineCount() const;

  signals:
    void composingChanged(bool composing);

  protected:
    void keyPressEvent(QKeyEvent* e) override;
    void inputMethodEvent(QInputMethodEvent* e) override;
    void focusInEvent(QFocusEvent* e) override;
    void insertFromMimeData(const QMimeData* source) override;
    void resizeEvent(QResizeEvent* e) override;

  private:
    Composer& composer_;
    QString preedit_;
};

class Composer : public QWidget {
    Q_OBJECT
  public:
    Composer(ChatPane& pane, std::shared_ptr<WritingDeps> deps);
    ~Composer() override;

    ComposerField* field() const { return field_; }
    QStringList pending() const { return pending_; }
    std::optional<QString> draftThread() const { return draftThread_; }
    bool hasText() const { return hasText_; }
    bool composing() const { return field_->composing(); }
    // The picker's rows (empty: closed), the selected row and the "@" it answers.
    const QList<MentionCandidate>& candidates() const { return candidates_; }
    int selectedCandidate() const { return selected_; }
    int mentionAnchor() const { return anchor_; }
    MentionPicker* picker() const { return picker_; }
    QWidget* sendButton() const { return sendButton_; }
    QWidget* attachButton() const { return attachButton_; }
    QWidget* badge() const { return badge_; }
    QWidget* removedBar() const { return removedBar_; }
    QWidget* hostDownBar() const { return hostDownBar_; }
    QWidget* dropOverlay() const { return overlay_; }
    RecordingBar* recordingBar() const { return recBar_; }
    VoiceDictation* voice() const { return voice_.get(); }
    VoiceBar* voiceBar() const { return voiceBar_; }
    QWidget* voiceToggle() const { return voiceToggle_; }
    QWidget* quoteChips() const { return quoteBox_; }
    QWidget* fileChips() const { return fileBox_; }

    // ---- what the field, tests and the pane's other parts call
    void send();
    // The field's key handler; true when handled.
    bool onKey(QKeyEvent* e);
    void addFiles(const QStringList& paths);
    void removeFile(int index);
    // Files from the clipboard, else its first image's bytes written to a file.
    void pasteNonText();
    void pickMention(int row);
    void openAttachSheet();
    void startRecording();
    void finishRecording();
    void confirmDiscardRecording();
    // A finished one-hour part of the recorder.
    void takeMeetingPart(const QString& path, int part);
    // Whether the field is the draft owner.
    bool ownsDrafts() const;

  signals:
    // The attachments, the picker or the bars changed (tests wait on it).
    void rebuilt();

  protected:
    bool eventFilter(QObject* watched, QEvent* e) override;

  private:
    friend class ComposerField;
    void onPortChanged();
    void onTextChanged();
    void onCaretMoved();
    void onComposingChanged(bool composing);
    void rebuild();
    void rebuildUnlessComposing();
    void rebuildChips();
    void rebuildPicker();
    void updateBars();
    void updateRightButton();
    void claimDraft();
    void persistDraft();
    void syncDraftToThread();
    void mirrorDraftIfNotOwner();
    void takePutBack(const QString& threadId);
    void writeComposer(const QString& text, bool force = false);
    void repairUnexpectedTailCaret(const QString& text);
    void scheduleTailCaretRepair(const QString& text);
    void refreshMentionPicker();
    void closePicker();
    void insertLineBreak();
    void pickGallery();
    void pickFiles();
    void pickWith(QCoro::Task<QStringList> (AttachPicker::*pick)(QWidget*));
    void toastError(const QString& text);
    void offerMicSettings();
    void confirmDeleteRemoved();
    void setHover(bool hover);
    bool currentIsRoom() const;
    QString currentId() const;
    QWidget* buildBar(bool removed);
    QWidget* buildMainBlock();

    ChatPane& pane_;
    std::shared_ptr<WritingDeps> deps_;
    std::shared_ptr<ComposerPort> port_;
    std::shared_ptr<ComposerDrafts> drafts_;

    ComposerField* field_ = nullptr;
    QStackedLayout* stack_ = nullptr;
    QWidget* main_ = nullptr;
    QWidget* removedBar_ = nullptr;
    QWidget* hostDownBar_ = nullptr;
    QWidget* quoteBox_ = nullptr;
    VqWrapLayout* quoteWrap_ = nullptr;
    QWidget* fileBox_ = nullptr;
    VqWrapLayout* fileWrap_ = nullptr;
    MentionPicker* picker_ = nullptr;
    QWidget* fieldBox_ = nullptr;
    QWidget* badge_ = nullptr;
    QStackedLayout* inputStack_ = nullptr;
    RecordingBar* recBar_ = nullptr;
    std::unique_ptr<VoiceDictation> voice_;
    VoiceBar* voiceBar_ = nullptr;
    QWidget* voiceToggle_ = nullptr;
    QWidget* sendButton_ = nullptr;
    QWidget* attachButton_ = nullptr;
    QWidget* overlay_ = nullptr;

    QString lastText_;
    std::optional<QString> preSnapshot_;
    bool repairGuard_ = false;
    bool repairScheduled_ = false;
    bool programmatic_ = false;
    bool deferredRebuild_ = false;
    bool hasText_ = false;
    bool hover_ = false;
    QStringList pending_;
    std::optional<QString> draftThread_;
    QList<MentionCandidate> candidates_;
    int selected_ = 0;
    int anchor_ = -1;
    QList<app::ChatQuote> shownQuotes_;
    QStringList shownFiles_;
};

// Writes pasted image bytes as `stem.ext` into `dir` (made 0700 for this user when
// missing, refused when it is a link or another user's), the file made 0600 without
// following links, "stem-2.ext", "stem-3.ext"… when the name is taken. Throws with a
// text on failure.
QString writePastedImage(const QString& dir, const QString& stem, const QString& ext,
                         const QByteArray& bytes);

}  // namespace vq::chat
