/*
 * Wraps a line edit and an error label in one widget, so that the dialogs share the look and the
 * error handling of a folder name. A dialog places it with addWithCaption, reads text, and reports
 * problems through setError. nameTaken stands apart from the widget and searches the folder list
 * of VaultViewState.
 */
#include "FolderNameField.h"

#include "TextBindings.h"

#include "Icons.h"
#include "Translations.h"
#include "vault/VaultViewState.h"

#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

namespace sorvel::ui {

FolderNameField::FolderNameField(QWidget* parent)
    : QWidget(parent)
    , edit_(new QLineEdit(this))
    , error_(new QLabel(this)) {
    edit_->setObjectName(QStringLiteral("folderName"));
    edit_->setPlaceholderText(app::tr("folder_name"));
    edit_->setAccessibleName(app::tr("folder_name"));
    edit_->setClearButtonEnabled(true);
    nameLineEditButtons(edit_);
    // The symbol is drawn as a button; it reads as the field and leads into it.
    QAction* symbol = edit_->addAction(symbolIcon(Symbol::Folder, QColor::fromRgba(0xFF2196F3), 18),
                                       QLineEdit::LeadingPosition);
    symbol->setText(app::tr("folder_name"));
    connect(symbol, &QAction::triggered, edit_, [this] { edit_->setFocus(); });
    edit_->setMinimumHeight(36);
    edit_->setStyleSheet(QStringLiteral("QLineEdit { border: 1px solid palette(mid); border-radius: 4px;"
                                        " padding: 2px 4px; }"
                                        "QLineEdit:focus { border: 1px solid #1A40CB; }"));

    error_->setObjectName(QStringLiteral("error"));
    // Keeps Qt from treating a message that looks like markup as rich text.
    error_->setTextFormat(Qt::PlainText);
    error_->setWordWrap(true);
    error_->setStyleSheet(QStringLiteral("color: #E53935;"));
    QFont font = error_->font();
    font.setPixelSize(12);
    error_->setFont(font);
    // Takes no room in the layout until setError gets a text.
    error_->hide();

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    column->addWidget(edit_);
    column->addWidget(error_);
}

QString FolderNameField::text() const {
    return edit_->text();
}

void FolderNameField::setText(const QString& text) {
    edit_->setText(text);
}

// The message also becomes the field's accessible description, so a screen reader can tell it with
// the field; an empty text clears both.
void FolderNameField::setError(const QString& text) {
    error_->setText(text);
    error_->setVisible(!text.isEmpty());
    edit_->setAccessibleDescription(text);
}

QString FolderNameField::error() const {
    return error_->text();
}

void FolderNameField::addWithCaption(QVBoxLayout* column, const QString& caption) {
    // The caption is a sibling of this field, not its child, so hiding the field alone would leave
    // the caption visible.
    auto* label = new QLabel(caption, parentWidget());
    QFont font = label->font();
    font.setPixelSize(13);
    label->setFont(font);
    label->setBuddy(edit_);
    column->addWidget(label);
    column->addWidget(this);
}

// The comparison is exact, so "Work" and "work" are different names. With folder 5 named "Work",
// the name is free for exceptId 5 but taken for 7 or for no exceptId. A listed folder without an
// id counts as another folder.
bool FolderNameField::nameTaken(const QString& name, std::optional<qint64> exceptId) {
    for (const storage::FolderRecord& folder : VaultViewState::instance().folders())
        if (folder.name == name && (!exceptId || folder.id != exceptId))
            return true;
    return false;
}

} // namespace sorvel::ui
