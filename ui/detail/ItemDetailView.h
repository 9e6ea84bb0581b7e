#pragma once

#include "FolderRecord.h"
#include "ItemRecord.h"
#include "OneTimeCode.h"

#include <QByteArray>
#include <QCoroTask>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <optional>

class QLabel;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace sorvel::ui {

class StrengthBar;
class VoicePlayer;

// The read-only page of the detail pane: the selected item's fields with copy
// buttons, the hidden password with its strength, the link, the voice note and
// the image, and the actions for the item under them. It changes nothing
// itself; edit, restore and delete go through the events, the item store and
// the delete dialog.
class ItemDetailView : public QWidget {
    Q_OBJECT
public:
    explicit ItemDetailView(QWidget* parent = nullptr);
    ~ItemDetailView() override;

    // The item shown, or none while the empty picture is shown.
    std::optional<storage::ItemRecord> shownItem() const;

signals:
    // A load has ended: shown, superseded by a later selection, or failed.
    void loadFinished();

protected:
    void changeEvent(QEvent* event) override;

private:
    void reload();
    void showNothing();
    QCoro::Task<> loadShownItem(qint64 id);

    void render();
    QWidget* buildHeader(QWidget* parent);
    QWidget* buildCard(QWidget* parent);
    QWidget* buildActions(QWidget* parent);
    void updatePassword();
    // The one-time code of the shown key and the seconds it has left.
    void updateCode();

    void copyValue(const QString& value, const char* labelKey, bool secret);
    void openLink();
    QCoro::Task<> restoreShownItem();

    std::optional<qint64> lastLoadedId_;
    // Counts loads, so that one that a later selection overtook drops its result.
    quint64 generation_ = 0;
    std::optional<storage::ItemRecord> item_;
    std::optional<storage::FolderRecord> folder_;
    std::optional<QByteArray> image_;
    double strength_ = 0.0;
    bool passwordShown_ = false;
    VoicePlayer* voice_ = nullptr;

    QVBoxLayout* column_ = nullptr;
    QPointer<QWidget> content_;
    QPointer<QLabel> passwordValue_;
    QPointer<QToolButton> passwordToggle_;
    QPointer<StrengthBar> strengthBar_;
    // A key URI in one of the notes: its code is shown and renewed each second.
    std::optional<passwords::TotpKey> codeKey_;
    QPointer<QLabel> codeValue_;
    QPointer<QLabel> codeLeft_;
    QTimer codeClock_;
};

} // namespace sorvel::ui
