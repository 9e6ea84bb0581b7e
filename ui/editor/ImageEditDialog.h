#pragma once

#include "widgets/DialogFrame.h"

namespace sorvel::ui {

class AnnotationEditor;

// Draws on the picture file it is given. "save" writes the annotated picture
// back into that file and announces it with ImageEdited; "cancel" and the
// close button leave the file alone and announce nothing. Either way the
// dialog ends with the result "Cancel".
class ImageEditDialog : public DialogFrame {
    Q_OBJECT
public:
    ImageEditDialog(const QString& picturePath, QWidget* parent);

    AnnotationEditor* editor() const { return editor_; }

private:
    void save();

    QString picturePath_;
    AnnotationEditor* editor_;
};

} // namespace sorvel::ui
