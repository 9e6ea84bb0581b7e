#pragma once

#include <QString>

class QWidget;

namespace sorvel::ui {

// The editor's way into the two attachment dialogs. Each opens modally over
// parent and tells the editor of a saved result only through AppEvents
// (AudioSaved with temp.m4a written, ImageEdited with temp.png written), so the
// editor never waits on a dialog's return value.
void openAudioRecorder(QWidget* parent);
// picturePath names the plain PNG to annotate (temp.png); the dialog
// overwrites it on save.
void openImageEditor(QWidget* parent, const QString& picturePath);

} // namespace sorvel::ui
