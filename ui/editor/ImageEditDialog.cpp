#include "ImageEditDialog.h"

#include "AnnotationCanvas.h"
#include "AnnotationEditor.h"
#include "AppEvents.h"
#include "AttachmentFiles.h"
#include "ScreenFit.h"
#include "SessionState.h"
#include "Translations.h"
#include "VaultDatabase.h"

#include <QCoroFuture>
#include <QCoroTask>
#include <QLoggingCategory>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

using namespace Qt::StringLiterals;

namespace sorvel::ui {

namespace {
Q_LOGGING_CATEGORY(lcImageDialog, "sorvel.ui")

constexpr QSize kBodySize{600, 900};
// Below this the drawing tools no longer fit beside each other.
constexpr QSize kSmallestBody{420, 300};

// Runs on the worker: reads the file and makes the zoom copies.
AnnotationCanvas::Prepared preparePicture(const QString& path) {
    return AnnotationCanvas::prepare(AnnotationEditor::readPicture(path));
}
} // namespace

ImageEditDialog::ImageEditDialog(const QString& picturePath, QWidget* parent)
    // A stray click beside a drawing must not throw it away.
    : DialogFrame(Dismiss::OnlyByButtons, parent)
    , picturePath_(picturePath)
    , editor_(new AnnotationEditor(this)) {
    setObjectName(u"image_edit_dialog"_s);
    setTitle(app::tr("Image"), Symbol::Image);
    closeButton_ = addCloseButton();
    // The shared frame is sized for short messages; this one holds a picture.
    setMaximumWidth(QWIDGETSIZE_MAX);
    editor_->setFixedSize(kBodySize);
    content()->addWidget(editor_);
    cancelButton_ = addButton(u"cancel"_s, app::tr("cancel"), Symbol::Cancel);
    connect(cancelButton_, &QPushButton::clicked, this, &DialogFrame::cancel);
    saveButton_ = addButton(u"save"_s, app::tr("save"), Symbol::Save, true);
    // Enter belongs to the text being typed on the picture, not to "save".
    saveButton_->setDefault(false);
    saveButton_->setAutoDefault(false);
    // 600 x 900 where the screen has room for that besides the title and the
    // buttons; a smaller picture area where it has not, so that the whole
    // dialog, "save" included, stays on the screen.
    const QSize chrome = sizeHint() - kBodySize;
    const QSize room = app::availableArea(parent ? parent->window() : this).size() - chrome;
    if (!room.isEmpty())
        editor_->setFixedSize(kBodySize.boundedTo(room).expandedTo(kSmallestBody));
    connect(saveButton_, &QPushButton::clicked, this, &ImageEditDialog::save);
    updateButtons();

    [](QPointer<ImageEditDialog> self, QString path) -> QCoro::Task<> {
        AnnotationCanvas::Prepared prepared;
        try {
            prepared = co_await QtConcurrent::run(&storage::VaultDatabase::worker(), preparePicture, path);
        } catch (const std::exception& e) {
            qCWarning(lcImageDialog) << "reading the picture failed:" << e.what();
        }
        if (!self)
            co_return; // closed meanwhile
        self->editor_->canvas()->setPrepared(std::move(prepared));
        self->loading_ = false;
        self->updateButtons();
        emit self->pictureShown();
    }(this, picturePath_);
}

void ImageEditDialog::updateButtons() {
    saveButton_->setEnabled(!loading_ && !saving_);
    cancelButton_->setEnabled(!saving_);
    closeButton_->setEnabled(!saving_);
    editor_->setEnabled(!loading_ && !saving_);
}

void ImageEditDialog::save() {
    if (loading_ || saving_)
        return;
    saving_ = true;
    updateButtons();
    setCursor(Qt::BusyCursor);
    // The shapes are drawn in here; only the slow compression goes to the worker.
    QImage drawn = editor_->canvas()->rendered();
    [](QPointer<ImageEditDialog> self, QImage image, QString path) -> QCoro::Task<> {
        std::optional<QByteArray> bytes;
        try {
            bytes = co_await QtConcurrent::run(&storage::VaultDatabase::worker(),
                                               &AnnotationEditor::encodePng, image);
        } catch (const std::exception& e) {
            qCWarning(lcImageDialog) << "compressing the picture failed:" << e.what();
        }
        if (!self)
            co_return; // the item editor went away meanwhile: there is nobody to tell
        try {
            if (bytes) {
                storage::AttachmentFiles::writeFileAtomically(path, *bytes);
                app::SessionState::instance().imageChanged = true;
            }
        } catch (const std::exception& e) {
            // The editor then reloads the picture it had.
            qCWarning(lcImageDialog) << "writing the drawn picture failed:" << e.what();
        }
        self->cancel();
        app::AppEvents::instance().fireImageEdited();
    }(this, std::move(drawn), picturePath_);
}

} // namespace sorvel::ui
