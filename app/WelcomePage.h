#pragma once

#include <QWidget>

#include <functional>

class QLabel;
class QPushButton;

namespace sorvel::app {

// The first thing every start shows: logo, "start using" button, slogan.
class WelcomePage : public QWidget {
    Q_OBJECT
public:
    // The update check lives in a higher layer and is registered at start-up.
    static void setUpdateCheck(std::function<void()> check);

    explicit WelcomePage(QWidget* parent = nullptr);

signals:
    void startUsing();

protected:
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void retranslate();

    QPushButton* start_;
    bool shownOnce_ = false;
};

// A picture from the resources scaled to a logical width, sharp on
// high-density screens.
QPixmap pictureAtWidth(const QString& resource, int width, qreal devicePixelRatio);

} // namespace sorvel::app
