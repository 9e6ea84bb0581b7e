/*
 * Lets the user change a folder's name, colour and icon, with a live preview. The constructor
 * builds the widgets with a default colour and then asks the store for the folder; folderLoaded
 * fills in whatever the user has not already set. Icon edits and colour picks end in showColor,
 * which redraws the preview and the square from color_ and the icon field. save checks the name
 * against the folder list, writes the edits into a copy of the loaded record, hands it to the
 * store and closes the dialog.
 */
#include "EditFolderDialog.h"

#include "FolderNameField.h"
#include "FolderStore.h"
#include "Translations.h"
#include "vault/Detach.h"
#include "widgets/Avatars.h"
#include "widgets/ColorChooser.h"
#include "widgets/ColorText.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace sorvel::ui {

namespace {

// The large folder picture with the colour and icon being edited.
class AvatarPreview : public QWidget {
public:
    explicit AvatarPreview(QWidget* parent)
        : QWidget(parent) {
        setObjectName(QStringLiteral("avatar"));
        const int side = FolderAvatar::pictureSize(AvatarSize::Large);
        setFixedSize(side, side);
    }
    // Stores the values and schedules a repaint; paintEvent reads them later, so calling this
    // several times in a row is cheap.
    void setValues(const QString& colorText, const QString& icon) {
        colorText_ = colorText;
        icon_ = icon;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        FolderAvatar::paint(p, rect(), std::nullopt, colorText_, icon_, AvatarSize::Large);
    }

private:
    QString colorText_;
    QString icon_;
};

} // namespace

// Works on UTF-16 units, where an emoji takes a surrogate pair. "ab" gives "b", "a" plus an emoji
// gives the emoji, an emoji plus "b" gives the emoji again. Text of fewer than two units, the
// empty text included, comes back unchanged.
QString EditFolderDialog::iconFrom(const QString& typed) {
    if (typed.size() < 2)
        return typed;
    if (typed.at(0).isSurrogate())
        return typed.left(2);
    if (typed.at(1).isSurrogate())
        return typed.mid(1, 2);
    return typed.right(1);
}

EditFolderDialog::EditFolderDialog(qint64 folderId, QWidget* parent)
    : DialogFrame(Dismiss::OnOutsideClick, parent)
    , folderId_(folderId)
    , color_(parseColorText(QStringLiteral("#") + DEFAULT_COLOR_TEXT))
    , avatar_(new AvatarPreview(this))
    , icon_(new QLineEdit(this))
    , colorSquare_(new QPushButton(this))
    , name_(new FolderNameField(this)) {
    setObjectName(QStringLiteral("EditFolderDialog"));
    setTitle(app::tr("edit_folder"));
    addCloseButton();

    auto* row = new QHBoxLayout;
    row->setSpacing(16);
    row->addWidget(avatar_);
    icon_->setObjectName(QStringLiteral("folderIcon"));
    icon_->setAccessibleName(app::tr("folder_icon"));
    icon_->setToolTip(app::tr("folder_icon"));
    icon_->setFixedWidth(80);
    icon_->setMinimumHeight(36);
    icon_->setAlignment(Qt::AlignCenter);
    icon_->setStyleSheet(QStringLiteral("QLineEdit { border: 1px solid palette(mid); border-radius: 4px; }"
                                        "QLineEdit:focus { border: 1px solid #1A40CB; }"));
    row->addWidget(icon_);
    colorSquare_->setObjectName(QStringLiteral("colorSquare"));
    colorSquare_->setAccessibleName(app::tr("folder_color"));
    colorSquare_->setToolTip(app::tr("folder_color"));
    colorSquare_->setFixedSize(48, 48);
    // An auto-default button can take over Enter in a dialog; the square must leave that key to
    // the dialog's own buttons.
    colorSquare_->setAutoDefault(false);
    colorSquare_->setCursor(Qt::PointingHandCursor);
    row->addWidget(colorSquare_);
    row->addStretch(1);
    content()->addLayout(row);
    content()->addSpacing(8);

    // Shown as it stands, like the other literal texts of this dialog.
    name_->addWithCaption(content(), QStringLiteral("Folder Name"));

    connect(addButton(QStringLiteral("save"), QStringLiteral("Save"), Symbol::Save, true),
            &QPushButton::clicked, this, &EditFolderDialog::save);
    connect(addButton(QStringLiteral("cancel"), QStringLiteral("Cancel"), Symbol::Cancel),
            &QPushButton::clicked, this, &EditFolderDialog::cancel);
    // Connected before the folder is read, so a stored icon set by folderLoaded is cut to one
    // character in the same way as typed text.
    connect(icon_, &QLineEdit::textChanged, this, &EditFolderDialog::iconEdited);
    connect(colorSquare_, &QPushButton::clicked, this, &EditFolderDialog::pickColor);
    showColor();
    name_->edit()->setFocus();

    // Comes last because folderLoaded writes to the widgets and relies on the connections made
    // above.
    readFor(this, storage::FolderStore::getFolder(folderId), &EditFolderDialog::folderLoaded, "the folder");
}

void EditFolderDialog::folderLoaded(std::optional<storage::FolderRecord> folder) {
    if (!folder)
        return;
    folder_ = std::move(folder);
    if (!nameFilled_) {
        name_->setText(folder_->name);
        nameFilled_ = true;
    }
    // A colour picked before the record arrived wins over the stored one.
    if (!pickedColor_)
        color_ = tileColor(folder_->color);
    // Being set is what counts, not being non-empty: a user who typed an icon and erased it again
    // before the load keeps the empty field.
    if (!iconText_) {
        const QString icon = folder_->icon.value_or(QString());
        iconText_ = icon;
        icon_->setText(icon);
    }
    // Needed even after setText, which emits no textChanged when the text is the same, as with a
    // folder without an icon.
    showColor();
}

void EditFolderDialog::iconEdited(const QString& text) {
    const QString kept = iconFrom(text);
    iconText_ = kept;
    // The nested call ends there because iconFrom returns its own results unchanged: "ab" becomes
    // "b", and "b" stays "b". The field is corrected before showColor, which reads the icon from
    // it.
    if (kept != text)
        icon_->setText(kept); // comes back here once with a text that stays
    showColor();
}

void EditFolderDialog::pickColor() {
    // The chooser may answer after this dialog is gone; the guarded pointer is then null and the
    // answer is dropped.
    QPointer<EditFolderDialog> self(this);
    ColorChooser::choose(this, color_, [self](const QColor& chosen) {
        if (!self)
            return;
        self->color_ = chosen;
        // Marks the colour as the user's, which keeps folderLoaded from replacing it.
        self->pickedColor_ = chosen;
        self->showColor();
    });
}

void EditFolderDialog::showColor() {
    // The cast holds because the constructor puts an AvatarPreview into avatar_; the header knows
    // it only as a QWidget.
    static_cast<AvatarPreview*>(avatar_)->setValues(colorToText(color_), icon_->text());
    colorSquare_->setStyleSheet(QStringLiteral("QPushButton { background: %1; border: 1px solid palette(mid);"
                                               " border-radius: 4px; }")
                                    .arg(color_.name(QColor::HexRgb)));
    colorSquare_->setAccessibleDescription(QLatin1Char('#') + colorToText(color_));
}

void EditFolderDialog::save() {
    const QString name = name_->text();
    if (name.isEmpty()) {
        name_->setError(QStringLiteral("error folder"));
        return;
    }
    // Removes the message of an earlier attempt before the next check may set its own.
    name_->setError(QString());
    // Its own name may stay; another folder's, or a pseudo-folder's, may not.
    if (FolderNameField::nameTaken(name, folderId_)) {
        name_->setError(QStringLiteral("The folder already exists."));
        return;
    }
    if (folder_) {
        // Starting from the loaded record keeps the fields this dialog does not edit, such as the
        // id and the order.
        storage::FolderRecord changed = *folder_;
        changed.name = name;
        changed.color = colorToText(color_);
        // An empty field is stored as an empty icon, not as none.
        changed.icon = icon_->text().isNull() ? QString(QLatin1String("")) : icon_->text();
        detach(storage::FolderStore::updateFolder(std::move(changed)), "saving a folder");
    }
    acceptWithOk();
}

} // namespace sorvel::ui
