#pragma once

#include <QColor>
#include <QString>
#include <QWidget>

#include <optional>

class QPainter;

namespace sorvel::ui {

enum class AvatarSize { Small, Large };

// The picture of a folder: a bin for the trash, a crossed-out folder for "no
// folder", otherwise the folder picture tinted with the folder's colour, with
// the icon text centred on it. Paint is shared with the list delegates.
class FolderAvatar : public QWidget {
    Q_OBJECT
public:
    FolderAvatar(std::optional<qint64> folderId, std::optional<QString> colorText, QString iconText,
                 AvatarSize size, QWidget* parent = nullptr);

    static int pictureSize(AvatarSize size) { return size == AvatarSize::Small ? 30 : 60; }
    static void paint(QPainter& painter, const QRect& box, std::optional<qint64> folderId,
                      const std::optional<QString>& colorText, const QString& iconText, AvatarSize size);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    std::optional<qint64> folderId_;
    std::optional<QString> colorText_;
    QString iconText_;
    AvatarSize size_;
};

// The picture of an item: the item picture tinted with its colour, the icon
// text on it.
class ItemAvatar : public QWidget {
    Q_OBJECT
public:
    ItemAvatar(std::optional<QString> colorText, QString iconText, AvatarSize size,
               QWidget* parent = nullptr);

    static int pictureSize(AvatarSize size) { return size == AvatarSize::Small ? 28 : 50; }
    static void paint(QPainter& painter, const QRect& box, const std::optional<QString>& colorText,
                      const QString& iconText, AvatarSize size);
    void setValues(std::optional<QString> colorText, QString iconText);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    std::optional<QString> colorText_;
    QString iconText_;
    AvatarSize size_;
};

} // namespace sorvel::ui
