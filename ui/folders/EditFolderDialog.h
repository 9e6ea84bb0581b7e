#pragma once

#include "FolderRecord.h"
#include "widgets/DialogFrame.h"

#include <QColor>

#include <optional>

class QLineEdit;
class QPushButton;

namespace sorvel::ui {

class FolderNameField;

// Renames a folder, gives it another colour and a one-character icon.
class EditFolderDialog : public DialogFrame {
    Q_OBJECT
public:
    EditFolderDialog(qint64 folderId, QWidget* parent);

    bool isLoaded() const { return folder_.has_value(); }
    QColor color() const { return color_; }

    // The icon field keeps one character of what was typed or pasted, judged
    // on UTF-16 code units: a character of two units typed after an ordinary
    // one replaces it, anything typed after one is dropped, otherwise the last
    // unit wins.
    static QString iconFrom(const QString& typed);

private:
    void folderLoaded(std::optional<storage::FolderRecord> folder);
    void iconEdited(const QString& text);
    void pickColor();
    void showColor();
    void save();

    qint64 folderId_;
    std::optional<storage::FolderRecord> folder_;
    QColor color_;
    std::optional<QColor> pickedColor_;
    std::optional<QString> iconText_;
    bool nameFilled_ = false;

    QWidget* avatar_;
    QLineEdit* icon_;
    QPushButton* colorSquare_;
    FolderNameField* name_;
};

} // namespace sorvel::ui
