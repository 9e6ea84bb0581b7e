#pragma once

#include <QWidget>

#include <functional>

namespace sorvel::app {

class PageStack;

// The home page: a nested page stack that starts at "first_page" (the welcome
// page) and later holds the sign-in screen. It logs and shows service errors
// for as long as it exists.
class StartPage : public QWidget {
    Q_OBJECT
public:
    using ScreenFactory = std::function<QWidget*(QWidget* parent)>;
    // The sign-in screen comes from a higher layer, registered at start-up.
    static void setSignInFactory(ScreenFactory factory);

    explicit StartPage(QWidget* parent = nullptr);

    PageStack* nested() const { return nested_; }
    // Replaces the welcome page by the sign-in screen.
    void openSignIn();

private:
    QWidget* buildRoute(const QString& name);

    PageStack* nested_;
};

} // namespace sorvel::app
