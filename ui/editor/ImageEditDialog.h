#pragma once

#include "widgets/DialogFrame.h"

class QPushButton;

namespace sorvel::ui {

class AnnotationEditor;

// Draws on the picture file it is given. "save" writes the annotated picture
// back into that file and announces it with ImageEdited; "cancel" and the
// close button leave the file alone and announce nothing. Either way the
// dialog ends with the result "Cancel".
//
// Reading and writing a large photo takes a second or more, so both run on
// the storage worker while the window stays live; the picture appears when
// it has been read (pictureShown).
class ImageEditDialog : public DialogFrame {
    Q_OBJECT
public:
    ImageEditDialog(const QString& picturePath, QWidget* parent);

    AnnotationEditor* editor() const { return editor_; }
    bool isPictureShown() const { return !loading_; }

signals:
    void pictureShown();

private:
    void save();
    void updateButtons();

    QString picturePath_;
    AnnotationEditor* editor_;
    QPushButton* closeButton_;
    QPushButton* cancelButton_;
    QPushButton* saveButton_;
    bool loading_ = true;
    bool saving_ = false;
};

} // namespace sorvel::ui
