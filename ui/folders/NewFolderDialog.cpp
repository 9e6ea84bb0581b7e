/*
 * Asks for a name and creates a folder from it. The create button leads to create, which rejects
 * an empty name and then a name already in the folder list, showing the reason under the field and
 * leaving the dialog open. A name that passes goes to the store in a new record and the dialog
 * closes.
 */
#include "NewFolderDialog.h"

#include "FolderNameField.h"
#include "FolderStore.h"
#include "Translations.h"
#include "vault/Detach.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace sorvel::ui {

NewFolderDialog::NewFolderDialog(QWidget* parent)
    : DialogFrame(Dismiss::OnOutsideClick, parent)
    , name_(new FolderNameField(this)) {
    setObjectName(QStringLiteral("NewFolderDialog"));
    setTitle(app::tr("new_folder"));
    addCloseButton();

    name_->addWithCaption(content(), app::tr("folder_name"));

    connect(addButton(QStringLiteral("create"), app::tr("create"), Symbol::Save, true), &QPushButton::clicked,
            this, &NewFolderDialog::create);
    connect(addButton(QStringLiteral("cancel"), app::tr("cancel"), Symbol::Cancel), &QPushButton::clicked,
            this, &NewFolderDialog::cancel);
    name_->edit()->setFocus();
}

void NewFolderDialog::create() {
    const QString name = name_->text();
    // Only a text of no characters is refused; a single blank passes.
    if (name.isEmpty()) {
        name_->setError(app::tr("folder_name_null"));
        return;
    }
    name_->setError(QString());
    // The pseudo-folders count too, under their translated names.
    if (FolderNameField::nameTaken(name, std::nullopt)) {
        name_->setError(app::tr("folder_exists"));
        return;
    }
    // Only the name is filled in; the id and the other fields keep the record's defaults.
    storage::FolderRecord folder;
    folder.name = name; // as typed: blanks are part of a name
    detach(storage::FolderStore::createFolder(std::move(folder)), "creating a folder");
    acceptWithOk();
}

} // namespace sorvel::ui
