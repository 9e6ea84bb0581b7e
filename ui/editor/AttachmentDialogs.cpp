#include "AttachmentDialogs.h"

#include "ImageEditDialog.h"

namespace sorvel::ui {

// The recording dialog plugs in here.
void openAudioRecorder(QWidget* parent) {
    Q_UNUSED(parent);
}

void openImageEditor(QWidget* parent, const QString& picturePath) {
    (new ImageEditDialog(picturePath, parent))->present();
}

} // namespace sorvel::ui
