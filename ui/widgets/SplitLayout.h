#pragma once

#include <QPointer>
#include <QWidget>

class QToolButton;
class QVariantAnimation;

namespace sorvel::ui {

// A fixed-width left side and a right side that fills the rest. It decides on
// the width of the whole window: from kNarrowBelow up, the left side stands
// beside the right one behind a thin black line; below it, the right side
// takes all the space and the left side becomes a drawer that slides in over
// it. The drawer opens with drawerButton(), which the owner places where the
// user sees it (it is shown only while the drawer exists), and closes on a
// click beside it.
class SplitLayout : public QWidget {
    Q_OBJECT
public:
    // What the vault's three panes need side by side: the folders (240) and
    // the items (280) with their two lines, and a detail pane of 508, the
    // narrowest the editor is laid out for (its 200-wide fields with the
    // labels and margins beside them). Narrower windows get the drawers.
    static constexpr int kNarrowBelow = 240 + 1 + 280 + 1 + 508;

    SplitLayout(QWidget* left, int leftWidth, QWidget* right, QWidget* parent = nullptr);

    bool isNarrow() const { return narrow_; }
    bool isDrawerOpen() const { return narrow_ && drawerOpen_; }
    QToolButton* drawerButton() const { return drawerButton_; }
    void openDrawer();
    void closeDrawer();

signals:
    void narrowChanged(bool narrow);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void decide();
    void place();
    void watchWindow();

    QWidget* left_;
    QWidget* right_;
    QWidget* line_;
    QWidget* scrim_;
    QToolButton* drawerButton_;
    QVariantAnimation* slide_;
    QPointer<QWidget> watchedWindow_;
    int leftWidth_;
    bool narrow_ = false;
    bool drawerOpen_ = false;
    double drawerShown_ = 0.0; // 0 hidden .. 1 fully open
};

} // namespace sorvel::ui
