/*
 * Builds four panels in one stack and moves between them through goTo(), which keeps state_, the
 * visible panel and the keyboard focus in step. The builders put their widgets together with
 * shared helpers that also register each text in texts_, so a language change can fetch the texts
 * again. Button presses and Enter lead to the coroutines signIn() and createAccount(), which hand
 * the work to AccountOps and come back to the page after a wait. The page can be destroyed during
 * such a wait, so the coroutines test a QPointer before touching members again. Lock and sign-out
 * arrive as application events, while a remembered user is looked up once, on first show.
 */
#include "SignInPage.h"

#include "AccountDialog.h"
#include "AccountOps.h"
#include "AppEvents.h"
#include "EmailPattern.h"
#include "Notices.h"
#include "PageStack.h"
#include "SessionPrefs.h"
#include "SorvelApp.h"
#include "Translations.h"
#include "VaultDatabase.h"
#include "WelcomePage.h"
#include "vault/VaultScreen.h"

#include <QCheckBox>
#include <QEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace sorvel::ui {

namespace {
Q_LOGGING_CATEGORY(lcSignIn, "sorvel.ui")

const QString kPrimaryStyle =
    QStringLiteral("QPushButton { background: #1A40CB; color: white; border: none; border-radius: 8px;"
                   " font-size: 15px; font-weight: 600; min-height: 40px; }"
                   "QPushButton:hover { background: #2A52E0; } QPushButton:pressed { background: #1434A8; }");
// The palette() role takes the link colour from the widget's palette, whereas the primary button's
// blue is fixed.
const QString kTextStyle = QStringLiteral(
    "QPushButton { background: transparent; border: none; color: palette(link); font-size: 14px;"
    " min-height: 30px; } QPushButton:hover { text-decoration: underline; }");
const QString kFieldStyle = QStringLiteral("QLineEdit { min-height: 38px; font-size: 15px; padding: 0 10px;"
                                           " border: 1px solid palette(mid); border-radius: 8px; }"
                                           "QLineEdit:focus { border: 2px solid #1A40CB; }");
} // namespace

// Only emptiness is tested, so a single space passes. The error text is chosen at the moment of
// the check: "email_error" goes through app::tr() in the current language, while "Error Email",
// marked literal, is shown as it stands. A later successful check hides the label again.
bool SignInPage::CheckedField::check() const {
    const bool ok = !edit->text().isEmpty();
    error->setText(ok ? QString() : (literal ? errorText : app::tr(errorText)));
    error->setVisible(!ok);
    return ok;
}

SignInPage::SignInPage(QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("SignInPage"));
    logo_ = new QLabel(this);
    logo_->setObjectName(QStringLiteral("logo"));
    logo_->setPixmap(
        app::pictureAtWidth(QStringLiteral(":/resource/images/img_logo_ip5.png"), 200, devicePixelRatioF()));
    logo_->setAlignment(Qt::AlignCenter);
    auto* slogan = new QLabel(this);
    slogan->setPixmap(app::pictureAtWidth(QStringLiteral(":/resource/images/img_sorvel_slogan.png"), 200,
                                          devicePixelRatioF()));
    slogan->setAlignment(Qt::AlignCenter);

    // The stack and its fixed width come before the builders because the note in the create panel
    // measures its height against panels_->width().
    panels_ = new QStackedWidget(this);
    panels_->setFixedWidth(380);
    panels_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Maximum);
    // The order matters: buildLockPanel() connects to email_.edit and password_.edit, which are
    // null until the first two builders have run.
    emailStep_ = buildEmailStep();
    passwordStep_ = buildPasswordStep();
    createPanel_ = buildCreatePanel();
    lockPanel_ = buildLockPanel();
    for (QWidget* w : {emailStep_, passwordStep_, createPanel_, lockPanel_})
        panels_->addWidget(w);

    auto* column = new QVBoxLayout(this);
    column->addStretch(1);
    column->addWidget(logo_, 0, Qt::AlignHCenter);
    column->addSpacing(24);
    column->addWidget(panels_, 0, Qt::AlignHCenter);
    column->addSpacing(24);
    column->addWidget(slogan, 0, Qt::AlignHCenter);
    column->addStretch(1);

    // The page is the context object of both subscriptions. A lock clears the password but keeps
    // the address, because the lock panel shows it and the next unlock signs in with it.
    auto& events = app::AppEvents::instance();
    events.subscribe(&app::AppEvents::LockRequested, this, [this] {
        password_.edit->clear();
        goTo(PanelState::Lock);
    });
    // Clearing the address also empties the label on the lock panel, which follows the field
    // through textChanged.
    events.subscribe(&app::AppEvents::SignOutRequested, this, [this] {
        email_.edit->clear();
        password_.edit->clear();
        goTo(PanelState::Email);
    });
    // The page starts on the e-mail step; chooseStartState() may replace that with the lock panel
    // once the page is shown.
    goTo(PanelState::Email);
}

// Makes an empty panel with its title on top. The layout has to be a QVBoxLayout, since
// addField(), primaryButton() and finishPanel() cast to that type without checking.
QWidget* SignInPage::panel(const QString& objectName, const char* titleKey, QLabel** titleOut) {
    auto* w = new QWidget(this);
    w->setObjectName(objectName);
    auto* layout = new QVBoxLayout(w);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    auto* title = new QLabel(w);
    title->setObjectName(QStringLiteral("title"));
    title->setAlignment(Qt::AlignCenter);
    title->setWordWrap(true);
    QFont font = title->font();
    font.setPixelSize(20);
    font.setBold(true);
    title->setFont(font);
    texts_.text(title, QString::fromLatin1(titleKey));
    layout->addWidget(title);
    layout->addSpacing(8);
    if (titleOut)
        *titleOut = title;
    return w;
}

// Appends the field and its error label to the end of the panel, so the order of calls is the
// order on screen. The returned struct is a plain copy of pointers; the widgets themselves belong
// to the panel.
SignInPage::CheckedField SignInPage::addField(QWidget* panel, const QString& objectName,
                                              const char* placeholderKey, const QString& errorText,
                                              bool literalError, bool obscured, bool clearButton) {
    CheckedField field;
    field.edit = new QLineEdit(panel);
    field.edit->setObjectName(objectName);
    field.edit->setStyleSheet(kFieldStyle);
    field.edit->setEchoMode(obscured ? QLineEdit::Password : QLineEdit::Normal);
    field.edit->setClearButtonEnabled(clearButton);
    texts_.placeholder(field.edit, QString::fromLatin1(placeholderKey));
    // A screen reader says what the field holds, not the instruction.
    if (obscured)
        texts_.name(field.edit, QString::fromLatin1(app::trKey("master_password")));
    field.error = new QLabel(panel);
    field.error->setObjectName(objectName + QStringLiteral("Error"));
    field.error->setStyleSheet(QStringLiteral("color: #D32F2F; font-size: 13px;"));
    // A hidden widget takes no room in a layout, so the label adds height only after a failed
    // check.
    field.error->hide();
    field.errorText = errorText;
    field.literal = literalError;
    auto* layout = static_cast<QVBoxLayout*>(panel->layout());
    layout->addWidget(field.edit);
    layout->addWidget(field.error);
    return field;
}

// Keeps a panel's controls together at the top of the space it is given.
static void finishPanel(QWidget* panel) {
    // Has to be the last addition to a panel: a widget added afterwards would end up below the
    // stretch, at the bottom.
    static_cast<QVBoxLayout*>(panel->layout())->addStretch(1);
}

QPushButton* SignInPage::primaryButton(QWidget* panel, const QString& objectName, const char* key) {
    auto* b = new QPushButton(panel);
    b->setObjectName(objectName);
    b->setStyleSheet(kPrimaryStyle);
    b->setCursor(Qt::PointingHandCursor);
    texts_.text(b, QString::fromLatin1(key));
    // The cast is needed because addSpacing() belongs to QBoxLayout, not to the QLayout that
    // layout() returns.
    static_cast<QVBoxLayout*>(panel->layout())->addSpacing(8);
    panel->layout()->addWidget(b);
    return b;
}

QPushButton* SignInPage::textButton(QWidget* panel, const QString& objectName, const char* key) {
    auto* b = new QPushButton(panel);
    b->setObjectName(objectName);
    b->setStyleSheet(kTextStyle);
    b->setCursor(Qt::PointingHandCursor);
    texts_.text(b, QString::fromLatin1(key));
    panel->layout()->addWidget(b);
    return b;
}

QWidget* SignInPage::buildEmailStep() {
    QWidget* w = panel(QStringLiteral("EmailStep"), app::trKey("login_tip"));
    email_ = addField(w, QStringLiteral("email"), app::trKey("email_address"),
                      QString::fromLatin1(app::trKey("email_error")), false, false, true);
    // Shared by Enter and the button. This step contacts nobody: it only requires some text, and
    // the address is first used when signIn() reads it from the field.
    auto next = [this] {
        if (email_.check())
            goTo(PanelState::Password);
    };
    connect(email_.edit, &QLineEdit::returnPressed, this, next);
    connect(primaryButton(w, QStringLiteral("continue"), app::trKey("continue")), &QPushButton::clicked, this,
            next);
    connect(textButton(w, QStringLiteral("create_account"), app::trKey("create_account")),
            &QPushButton::clicked, this, [this] { goTo(PanelState::Create); });
    finishPanel(w);
    return w;
}

QWidget* SignInPage::buildPasswordStep() {
    QWidget* w = panel(QStringLiteral("PasswordStep"), app::trKey("login_tip"));
    password_ = addField(w, QStringLiteral("password"), app::trKey("enter_password"),
                         QString::fromLatin1(app::trKey("password_error")), false, true, true);
    // Passes true for rebuildLocal, while the lock panel passes false, where the vault on this
    // computer is to be kept.
    auto go = [this] {
        if (password_.check())
            signIn(true);
    };
    connect(password_.edit, &QLineEdit::returnPressed, this, go);
    connect(primaryButton(w, QStringLiteral("login"), app::trKey("login")), &QPushButton::clicked, this, go);
    connect(textButton(w, QStringLiteral("cancel"), app::trKey("cancel")), &QPushButton::clicked, this,
            [this] { goTo(PanelState::Email); });
    finishPanel(w);
    return w;
}

QWidget* SignInPage::buildCreatePanel() {
    QWidget* w = panel(QStringLiteral("CreateAccountPanel"), app::trKey("create_account"));
    createEmail_ = addField(w, QStringLiteral("createEmail"), app::trKey("email_address"),
                            QStringLiteral("Error Email"), true, false, false);
    createPassword_ = addField(w, QStringLiteral("createPassword"), app::trKey("master_password"),
                               QStringLiteral("Error Password"), true, false, false);
    createConfirm_ = addField(w, QStringLiteral("createConfirm"), app::trKey("enter_password_again"),
                              QStringLiteral("Error Password"), true, false, false);
    // A bare line edit rather than a CheckedField, because the hint may stay empty;
    // createAccount() passes it on unchecked.
    createHint_ = new QLineEdit(w);
    createHint_->setObjectName(QStringLiteral("createHint"));
    createHint_->setStyleSheet(kFieldStyle);
    texts_.placeholder(createHint_, QString::fromLatin1(app::trKey("password_hint")));
    w->layout()->addWidget(createHint_);
    // Off by default for now: an account with it cannot be opened by earlier versions of the program.
    createHardened_ = new QCheckBox(w);
    createHardened_->setObjectName(QStringLiteral("createHardened"));
    texts_.text(createHardened_, QStringLiteral("hardened_protection"));
    auto* hardenedNote = new QLabel(w);
    hardenedNote->setObjectName(QStringLiteral("createHardenedNote"));
    hardenedNote->setWordWrap(true);
    hardenedNote->setStyleSheet(QStringLiteral("color: palette(placeholder-text);"));
    // Its height is taken from its text at the panel's width in each language: the page's stack of
    // panels does not ask a wrapped label for it, and lines of CJK text are taller.
    texts_.custom([this, hardenedNote] {
        hardenedNote->setText(app::tr("hardened_protection_note"));
        // Measured after setText(), since heightForWidth() answers for the text the label holds at
        // that moment.
        hardenedNote->setMinimumHeight(hardenedNote->heightForWidth(panels_->width()));
        createHardened_->setAccessibleDescription(hardenedNote->text());
    });
    w->layout()->addWidget(createHardened_);
    w->layout()->addWidget(hardenedNote);
    auto create = [this] {
        createAccount();
    };
    // Enter in any of the four fields submits the whole form, so createAccount() has to cope with
    // fields that are still empty.
    for (QLineEdit* e : {createEmail_.edit, createPassword_.edit, createConfirm_.edit, createHint_})
        connect(e, &QLineEdit::returnPressed, this, create);
    connect(primaryButton(w, QStringLiteral("create"), app::trKey("create")), &QPushButton::clicked, this,
            create);
    connect(textButton(w, QStringLiteral("cancel"), app::trKey("cancel")), &QPushButton::clicked, this,
            [this] { goTo(PanelState::Email); });
    finishPanel(w);
    return w;
}

QWidget* SignInPage::buildLockPanel() {
    QWidget* w = panel(QStringLiteral("LockPanel"), app::trKey("lock_title"));
    lockEmail_ = new QLabel(w);
    lockEmail_->setObjectName(QStringLiteral("lockEmail"));
    lockEmail_->setAlignment(Qt::AlignCenter);
    // By default a QLabel guesses the format and would render an address that looks like markup as
    // rich text.
    lockEmail_->setTextFormat(Qt::PlainText);
    QFont font = lockEmail_->font();
    font.setPixelSize(15);
    lockEmail_->setFont(font);
    w->layout()->addWidget(lockEmail_);
    lockPassword_ = addField(w, QStringLiteral("lockPassword"), app::trKey("enter_password"),
                             QString::fromLatin1(app::trKey("password_error")), false, true, true);
    // One password value, shown in whichever of the two panels is up.
    connect(lockPassword_.edit, &QLineEdit::textChanged, password_.edit, &QLineEdit::setText);
    // The two connections do not loop, because setText() emits textChanged only when the text
    // differs. Typing "a" in the lock field sets "a" in the password field, whose signal sets "a"
    // in the lock field again, and there it ends. Clearing either field clears both.
    connect(password_.edit, &QLineEdit::textChanged, lockPassword_.edit, &QLineEdit::setText);
    connect(email_.edit, &QLineEdit::textChanged, lockEmail_, &QLabel::setText);
    auto go = [this] {
        if (lockPassword_.check())
            signIn(false);
    };
    // Enter unlocks wherever the focus is on the panel, the password field
    // included (it passes Enter on): it must never reach "logout", which
    // erases this computer's vault.
    w->installEventFilter(this);
    // Only the click is connected here. Enter is handled in eventFilter(), so the field's
    // returnPressed is left unconnected and one key press starts one sign-in.
    connect(primaryButton(w, QStringLiteral("unlock"), app::trKey("unlock")), &QPushButton::clicked, this,
            go);
    // This opens the confirmation and changes nothing on the page; the fields are cleared when
    // SignOutRequested arrives.
    connect(textButton(w, QStringLiteral("logout"), app::trKey("logout")), &QPushButton::clicked, this,
            [this] { (new SignOutDialog(this))->present(); });
    finishPanel(w);
    return w;
}

// Switches panels without clearing any field; callers that need a field emptied do it themselves.
void SignInPage::goTo(PanelState state) {
    state_ = state;
    logo_->setVisible(state != PanelState::Create);
    QWidget* shown = state == PanelState::Email      ? emailStep_
                     : state == PanelState::Password ? passwordStep_
                     : state == PanelState::Create   ? createPanel_
                                                     : lockPanel_;
    // The stack takes the height of the panel on show, not of the tallest one.
    for (QWidget* w : {emailStep_, passwordStep_, createPanel_, lockPanel_})
        w->setSizePolicy(QSizePolicy::Preferred, w == shown ? QSizePolicy::Preferred : QSizePolicy::Ignored);
    // The size policies are set before this point so that adjustSize() measures the new panel. A
    // stacked layout counts an Ignored size as 0: with hints of 200 and 450, showing the first
    // gives 200 rather than 450.
    panels_->setCurrentWidget(shown);
    panels_->adjustSize();
    QLineEdit* focus = state == PanelState::Email      ? email_.edit
                       : state == PanelState::Password ? password_.edit
                       : state == PanelState::Create   ? createEmail_.edit
                                                       : lockPassword_.edit;
    // Focus moves last, when the field's panel is already the current one.
    focus->setFocus();
}

// Show events come again whenever the page reappears, for instance after a screen above it closes.
// The flag limits the lookup to the first, so a later one cannot overwrite the typed address or
// switch panels. It is set before the call because the coroutine may still be waiting when the
// next event comes.
void SignInPage::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!startChosen_) {
        startChosen_ = true;
        chooseStartState();
    }
}

// Catches key presses that reach the lock panel, including those its children pass up. Return and
// the keypad's Enter are separate keys, so both are tested.
bool SignInPage::eventFilter(QObject* watched, QEvent* event) {
    if (watched == lockPanel_ && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            if (lockPassword_.check())
                signIn(false);
            // The key is consumed even when the check fails, so Enter on an empty password shows
            // the error and goes no further.
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void SignInPage::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange)
        texts_.apply();
    QWidget::changeEvent(event);
}

// Leaves the e-mail step in place when no user is remembered, when no vault exists for that user,
// or when the lookup throws. Exceptions are caught here because showEvent() does not await the
// task and would not see them.
QCoro::Task<> SignInPage::chooseStartState() {
    QPointer<SignInPage> self(this);
    try {
        const std::optional<QString> user = service::SessionPrefs::username();
        if (!user || user->isEmpty())
            co_return;
        const bool exists = co_await storage::VaultDatabase::vaultExists(*user);
        // The page is tested after the wait, since it may have been destroyed meanwhile. Setting
        // the address first also fills the label on the lock panel.
        if (self && exists) {
            email_.edit->setText(*user);
            goTo(PanelState::Lock);
        }
    } catch (const std::exception& e) {
        qCWarning(lcSignIn) << "could not look for a remembered vault:" << e.what();
    }
}

QCoro::Task<> SignInPage::signIn(bool rebuildLocal) {
    // A second press while one sign-in is under way is ignored: run after the
    // first, it would rebuild the vault the new vault screen is working on.
    if (signingIn_)
        co_return;
    // Set before the first wait and reset on success, refusal and exception alike, so a failed
    // attempt can be repeated.
    signingIn_ = true;
    QPointer<SignInPage> self(this);
    // Both sign-in paths read the same two fields: the lock panel's password has been mirrored
    // into password_, and its address comes from email_.
    const QString email = email_.edit->text();
    const QString password = password_.edit->text();
    std::optional<service::AccountOps::SignInOutcome> outcome;
    try {
        outcome = co_await service::AccountOps::signIn(email, password, rebuildLocal);
    } catch (const std::exception& e) {
        qCWarning(lcSignIn) << "sign-in stopped:" << e.what();
    }
    if (!self)
        co_return;
    signingIn_ = false;
    // After an exception the optional is still empty and compares unequal to SignedIn, so the page
    // stays as it was, with the password still in the field.
    if (outcome == service::AccountOps::SignInOutcome::SignedIn) {
        // Cleared before the vault opens, which empties the lock panel's field as well, so
        // returning to this page shows no old password.
        password_.edit->clear();
        openVaultScreen();
    }
}

QCoro::Task<> SignInPage::createAccount() {
    // A second press while the service is still creating the account would ask
    // for the same address again and be refused after the first succeeded.
    if (creating_)
        co_return;
    QPointer<SignInPage> self(this);
    bool ok = true;
    // check() stands on the left of && so that it runs for every field. With all three empty,
    // three errors appear; with the operands swapped, the first failure would skip the remaining
    // checks.
    for (const CheckedField* f : {&createEmail_, &createPassword_, &createConfirm_})
        ok = f->check() && ok;
    if (!ok)
        co_return;
    const QString email = createEmail_.edit->text();
    if (!app::isWellFormedEmail(email)) {
        app::showFailureNotice(app::tr("email_format_error"));
        co_return;
    }
    if (createPassword_.edit->text() != createConfirm_.edit->text()) {
        app::showFailureNotice(app::tr("password_not_match"));
        co_return;
    }
    // Set only after the local checks, so their early returns have no flag to reset.
    creating_ = true;
    try {
        const bool created = co_await service::AccountOps::createAccount(
            email, createPassword_.edit->text(), createHint_->text(), createHardened_->isChecked());
        if (!self)
            co_return;
        creating_ = false;
        // On a refusal the form keeps its contents, so the user can correct them and try again.
        if (!created)
            co_return;
        (new UserCreatedDialog(email, this))->present();
        // The new address is carried over to the e-mail step, so the user can go straight on to
        // the password. email is a copy, so clearing the form below does not affect it.
        email_.edit->setText(email);
        goTo(PanelState::Email);
        for (QLineEdit* e : {createEmail_.edit, createPassword_.edit, createConfirm_.edit, createHint_})
            e->clear();
        // Back to the default, so that the choice made for one account does not carry over to the
        // next.
        createHardened_->setChecked(false);
        app::showCornerNotice(app::tr("user_created"));
    } catch (const std::exception& e) {
        qCWarning(lcSignIn) << "account creation stopped:" << e.what();
        // The flag is a member, so it is reset only while the page still exists; without the
        // reset, later attempts would return at the top.
        if (self)
            creating_ = false;
    }
}

// Runs after a successful sign-in. Inside the application window the screen is pushed onto the
// navigator above this page; under any other top-level widget the cast gives null, and the screen,
// created without a parent, opens as a window of its own. vaultOpened is emitted in both cases,
// after the screen has been placed.
void SignInPage::openVaultScreen() {
    auto* vault = new VaultScreen;
    if (auto* app = qobject_cast<app::SorvelApp*>(window()))
        app->navigator()->push(vault);
    else
        vault->show();
    emit vaultOpened(vault);
}

} // namespace sorvel::ui
