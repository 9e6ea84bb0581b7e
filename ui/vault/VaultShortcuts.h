#pragma once

#include <QKeySequence>
#include <QList>
#include <QObject>

#include <functional>

class QLineEdit;
class QWidget;

namespace sorvel::ui {

class TileListView;
class VaultScreen;

// The vault screen's keyboard: every command a mouse user reaches has a key,
// and each key does what the matching button or menu entry does, through it.
class VaultShortcuts : public QObject {
    Q_OBJECT
public:
    explicit VaultShortcuts(VaultScreen* screen);

    // The tool tips that show the keys; again after a change of language.
    void applyTexts();
    void openShortcutList();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void add(const QList<QKeySequence>& keys, QWidget* scope, Qt::ShortcutContext context,
             std::function<void()> action);
    // Presses an enabled button of the screen, or a shown one of the page the
    // detail pane shows; false when there is none.
    bool press(const QString& objectName, bool inDetail);
    void listKey(TileListView* list, const QString& code);

    VaultScreen* screen_;
    QLineEdit* search_;
    TileListView* folders_;
    TileListView* items_;
    bool focused_ = false;
};

} // namespace sorvel::ui
