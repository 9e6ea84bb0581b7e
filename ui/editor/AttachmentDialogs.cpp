/*
 * Each function builds a fresh dialog with the given parent, presents it and returns without
 * keeping the pointer.
 */
#include "AttachmentDialogs.h"

#include "AudioRecordDialog.h"
#include "ImageEditDialog.h"

namespace sorvel::ui {

void openAudioRecorder(QWidget* parent) {
    (new AudioRecordDialog(parent))->present();
}

void openImageEditor(QWidget* parent, const QString& picturePath) {
    (new ImageEditDialog(picturePath, parent))->present();
}

} // namespace sorvel::ui
