#pragma once

#include "TextBindings.h"

#include <QByteArray>
#include <QImage>
#include <QWidget>

#include <optional>

class QLabel;
class QPushButton;

namespace sorvel::ui {

// The picture of an item as a panel: in the editor a header with "new", or
// with "edit" and "delete" above the picture (300 wide); read-only, the
// picture under a header, or nothing at all when there is no picture.
class ImagePanel : public QWidget {
    Q_OBJECT
public:
    static constexpr int PICTURE_WIDTH = 300;

    ImagePanel(bool editable, QWidget* parent = nullptr);

    void setImage(const std::optional<QByteArray>& png);
    bool hasImage() const { return hasImage_; }

signals:
    void newClicked();
    void editClicked();
    void deleteClicked();

protected:
    void changeEvent(QEvent* event) override;

private:
    void refresh();

    bool editable_;
    bool hasImage_ = false;
    QImage picture_;

    QLabel* symbol_;
    QPushButton* newButton_;
    QPushButton* editButton_;
    QPushButton* deleteButton_;
    QLabel* pictureLabel_;
    TextBindings texts_;
};

} // namespace sorvel::ui
