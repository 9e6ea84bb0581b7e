#include "ImageEditDialog.h"

#include "AnnotationEditor.h"
#include "AppEvents.h"
#include "AttachmentFiles.h"
#include "SessionState.h"
#include "Translations.h"

#include <QLoggingCategory>
#include <QPushButton>
#include <QVBoxLayout>

using namespace Qt::StringLiterals;

namespace sorvel::ui {

namespace {
Q_LOGGING_CATEGORY(lcImageDialog, "sorvel.ui")
} // namespace

ImageEditDialog::ImageEditDialog(const QString& picturePath, QWidget* parent)
    // A stray click beside a drawing must not throw it away.
    : DialogFrame(Dismiss::OnlyByButtons, parent)
    , picturePath_(picturePath)
    , editor_(new AnnotationEditor(this)) {
    setObjectName(u"image_edit_dialog"_s);
    setTitle(app::tr("Image"), Symbol::Image);
    addCloseButton();
    // The shared frame is sized for short messages; this one holds a picture.
    setMaximumWidth(QWIDGETSIZE_MAX);
    editor_->setFixedSize(600, 900);
    content()->addWidget(editor_);
    connect(addButton(u"cancel"_s, app::tr("cancel"), Symbol::Cancel), &QPushButton::clicked, this,
            &DialogFrame::cancel);
    auto* saveButton = addButton(u"save"_s, app::tr("save"), Symbol::Save, true);
    // Enter belongs to the text being typed on the picture, not to "save".
    saveButton->setDefault(false);
    saveButton->setAutoDefault(false);
    connect(saveButton, &QPushButton::clicked, this, &ImageEditDialog::save);
    editor_->loadPicture(picturePath_);
}

void ImageEditDialog::save() {
    std::optional<QByteArray> bytes;
    try {
        bytes = editor_->exportPng();
        if (bytes) {
            storage::AttachmentFiles::writeFileAtomically(picturePath_, *bytes);
            app::SessionState::instance().imageChanged = true;
        }
    } catch (const std::exception& e) {
        // The editor then reloads the picture it had.
        qCWarning(lcImageDialog) << "writing the drawn picture failed:" << e.what();
    }
    cancel();
    app::AppEvents::instance().fireImageEdited();
}

} // namespace sorvel::ui
