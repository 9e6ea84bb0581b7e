#pragma once

#include "AudioPanel.h"
#include "ItemDraft.h"
#include "ItemRecord.h"
#include "TextBindings.h"
#include "detail/DetailPages.h"

#include <QByteArray>
#include <QColor>
#include <QCoroTask>
#include <QList>
#include <QPointer>
#include <QStringList>
#include <QWidget>

#include <optional>

class QAction;
class QComboBox;
class QDialog;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QToolButton;

namespace sorvel::ui {

class ImagePanel;
class ItemAvatar;
class StrengthBar;
class VoicePlayer;

// The form in which an item is created (page "item_new") or changed (page
// "item_edit", for the edited item of the view state). Both modes share the
// layout and the rules; only edit mode has the icon row. A new item is stored
// after the page has closed; an edit is stored before it closes.
class ItemEditor : public QWidget, public LeaveGuard {
    Q_OBJECT
public:
    enum class Mode { New, Edit };

    ItemEditor(Mode mode, DetailPageCallbacks callbacks, QWidget* parent = nullptr);
    ~ItemEditor() override;

    Mode mode() const { return mode_; }
    // Whether anything differs from what the page showed when it opened.
    bool hasChanges() const override;
    void confirmLeave(std::function<void()> proceed) override;

    // What the icon box keeps of its text after a change: one character, the
    // one just typed or pasted, a surrogate pair whole.
    static QString keepOneCharacter(const QString& text);

protected:
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct FolderEntry {
        qint64 id;
        QString label;
        std::optional<QString> color;
        QString icon;
    };
    // What the user can change, to tell whether leaving would lose work.
    struct Snapshot {
        QStringList texts;
        std::optional<qint64> folderId;
        QRgb color = 0;
        std::optional<QByteArray> image;
        std::optional<QByteArray> audio;
        bool operator==(const Snapshot&) const = default;
    };

    void buildForm();
    QWidget* buildIconRow(QWidget* parent);
    QLineEdit* textField(const QString& name, const char* placeholderKey, QWidget* parent);
    void rebuildFolderEntries();
    void fillFromEditedItem();
    QCoro::Task<> loadTitleSuggestions();
    QCoro::Task<> loadAttachments(storage::ItemRecord item);
    void setTitleSuggestions(const QStringList& titles);
    void updateDropDownWidths();

    void folderChosen(int index);
    void folderTextEdited(const QString& text);
    void selectFolder(std::optional<qint64> id);
    std::optional<qint64> resolveTypedFolder(const QString& text) const;
    QList<storage::ItemDraft::Folder> draftFolders() const;
    void iconTextChanged(const QString& text);
    void chooseColor();
    void updateAvatar();
    void updateStrength();
    // The generator panel; what it makes goes into the password field.
    void openGenerator();

    void prepareAudio();
    void deleteAudio();
    void audioSaved();
    void newImage();
    void editImage();
    void deleteImage();
    void imageEdited();
    void writeTempImage();

    Snapshot snapshot() const;
    void save();
    void saveEdit(qint64 folderId);
    // The typed texts every save takes.
    void fillDraft(storage::ItemDraft& draft) const;
    void escape();
    void setError(QLabel* line, const char* key);

    Mode mode_;
    DetailPageCallbacks callbacks_;
    bool filled_ = false;
    bool focusPlaced_ = false;
    bool saving_ = false;
    std::optional<Snapshot> baseline_;
    QPointer<QDialog> discardQuestion_;

    QList<FolderEntry> folderEntries_;
    std::optional<qint64> selectedFolderId_;
    QColor color_ = QColor::fromRgba(0xFFF44336);
    bool colorChosen_ = false;
    std::optional<QByteArray> imageBytes_;
    std::optional<QByteArray> audioBytes_;
    // Set once the user replaced or removed an attachment, so that a slow read
    // of the stored one does not undo it.
    bool imageTouched_ = false;
    bool audioTouched_ = false;
    // What the stored files held when read (none while unread or unreadable).
    std::optional<QByteArray> loadedImage_;
    std::optional<QByteArray> loadedAudio_;
    // A stored attachment not read yet, or that could not be read, is left as
    // it is on save.
    bool keepStoredImage_ = false;
    bool keepStoredAudio_ = false;
    VoicePlayer* voice_ = nullptr;

    QLabel* pageTitle_ = nullptr;
    ItemAvatar* avatar_ = nullptr;
    QLineEdit* iconBox_ = nullptr;
    QToolButton* colorButton_ = nullptr;
    QComboBox* folderBox_ = nullptr;
    QAction* folderIcon_ = nullptr;
    QLabel* folderError_ = nullptr;
    QComboBox* titleBox_ = nullptr;
    QLabel* titleError_ = nullptr;
    QLineEdit* loginBox_ = nullptr;
    QLineEdit* passwordBox_ = nullptr;
    StrengthBar* strengthBar_ = nullptr;
    QLineEdit* linkBox_ = nullptr;
    QPlainTextEdit* otherBoxes_[3] = {};
    AudioPanel* audioPanel_ = nullptr;
    ImagePanel* imagePanel_ = nullptr;
    QPushButton* saveButton_ = nullptr;
    QPushButton* cancelButton_ = nullptr;
    QList<QWidget*> sizedFields_;
    QPointer<QWidget> watchedWindow_;
    TextBindings texts_;
};

} // namespace sorvel::ui
