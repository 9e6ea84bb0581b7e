/*
 * Lets the user shape a random password or passphrase, look at it and hand it to the caller. A
 * changed setting runs through one lambda that shows the form of the chosen mode and calls
 * regenerate, which reads the controls afresh, puts a new result into preview_ and updates the
 * label, the strength bar and the use button from it. preview_ is the value that counts, since the
 * label may show a hint in its place. The chosen signal carries it out just before the dialog is
 * accepted.
 */
#include "GeneratorDialog.h"

#include "PasswordStrength.h"
#include "Translations.h"
#include "widgets/StrengthBar.h"
#include "widgets/WrapAnywhereLabel.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QFontDatabase>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QVBoxLayout>

namespace sorvel::ui {

using namespace Qt::StringLiterals;

namespace {
constexpr int kWidth = 420;

// Boxes start checked, so the first preview draws on all four classes; the constructor unchecks
// the look-alike box afterwards.
QCheckBox* option(const QString& name, const char* key, QWidget* parent) {
    auto* box = new QCheckBox(app::tr(key), parent);
    box->setObjectName(name);
    box->setChecked(true);
    return box;
}
} // namespace

GeneratorDialog::GeneratorDialog(QWidget* parent)
    : DialogFrame(Dismiss::OnOutsideClick, parent) {
    setObjectName(u"GeneratorDialog"_s);
    setTitle(app::tr("generate_password"), Symbol::Key);
    addCloseButton();
    setMinimumWidth(kWidth);
    // Minimum and maximum are equal, so a long preview has to wrap instead of widening the dialog.
    setMaximumWidth(kWidth);

    // Characters or words.
    auto* modes = new QHBoxLayout;
    characters_ = new QRadioButton(app::tr("generator_characters"), this);
    characters_->setObjectName(u"mode_characters"_s);
    characters_->setChecked(true);
    words_ = new QRadioButton(app::tr("generator_words"), this);
    words_->setObjectName(u"mode_words"_s);
    // A button group is exclusive by default: checking one mode unchecks the other, and regenerate
    // can decide by words_ alone.
    auto* group = new QButtonGroup(this);
    group->addButton(characters_);
    group->addButton(words_);
    modes->addWidget(characters_);
    modes->addWidget(words_);
    modes->addStretch(1);
    content()->addLayout(modes);

    characterSettings_ = new QWidget(this);
    auto* characterForm = new QFormLayout(characterSettings_);
    characterForm->setContentsMargins(0, 6, 0, 0);
    length_ = new QSpinBox(characterSettings_);
    length_->setObjectName(u"length"_s);
    length_->setRange(passwords::CharacterRules::MIN_LENGTH, passwords::CharacterRules::MAX_LENGTH);
    // The starting value comes from a fresh rules object, so the dialog follows a default changed
    // there.
    length_->setValue(passwords::CharacterRules{}.length);
    length_->setAccessibleName(app::tr("generator_length"));
    characterForm->addRow(app::tr("generator_length"), length_);
    auto* classes = new QHBoxLayout;
    upper_ = option(u"upper"_s, "generator_upper", characterSettings_);
    lower_ = option(u"lower"_s, "generator_lower", characterSettings_);
    digits_ = option(u"digits"_s, "generator_digits", characterSettings_);
    symbols_ = option(u"symbols"_s, "generator_symbols", characterSettings_);
    for (QCheckBox* box : {upper_, lower_, digits_, symbols_})
        classes->addWidget(box);
    classes->addStretch(1);
    characterForm->addRow(classes);
    avoidLookAlikes_ = option(u"avoid_look_alikes"_s, "generator_avoid_look_alikes", characterSettings_);
    avoidLookAlikes_->setChecked(false);
    characterForm->addRow(avoidLookAlikes_);
    content()->addWidget(characterSettings_);

    wordSettings_ = new QWidget(this);
    auto* wordForm = new QFormLayout(wordSettings_);
    wordForm->setContentsMargins(0, 6, 0, 0);
    wordCount_ = new QSpinBox(wordSettings_);
    wordCount_->setObjectName(u"word_count"_s);
    wordCount_->setRange(passwords::PassphraseRules::MIN_WORDS, passwords::PassphraseRules::MAX_WORDS);
    wordCount_->setValue(passwords::PassphraseRules{}.words);
    wordCount_->setAccessibleName(app::tr("generator_word_count"));
    wordForm->addRow(app::tr("generator_word_count"), wordCount_);
    separator_ = new QLineEdit(passwords::PassphraseRules{}.separator, wordSettings_);
    separator_->setObjectName(u"separator"_s);
    separator_->setMaxLength(3);
    separator_->setMaximumWidth(60);
    separator_->setAccessibleName(app::tr("generator_separator"));
    wordForm->addRow(app::tr("generator_separator"), separator_);
    // Matches the mode checked at the start, as the lambda that switches the two forms does not
    // run during construction.
    wordSettings_->hide();
    content()->addWidget(wordSettings_);

    // The preview: wraps anywhere (a 128-character password must stay inside
    // the dialog), in a fixed-width face so that look-alikes can be told apart.
    previewLabel_ = new WrapAnywhereLabel(QString(), this);
    previewLabel_->setObjectName(u"preview"_s);
    previewLabel_->setAccessibleDescription(app::tr("generate_password"));
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPixelSize(16);
    previewLabel_->setFont(mono);
    previewLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    content()->addSpacing(8);
    content()->addWidget(previewLabel_);
    strength_ = new StrengthBar(this);
    strength_->setObjectName(u"preview_strength"_s);
    content()->addWidget(strength_, 0, Qt::AlignLeft);

    auto* again = addButton(u"regenerate"_s, app::tr("regenerate"), Symbol::Sync);
    use_ = addButton(u"use_password"_s, app::tr("use_password"), Symbol::Save, true);
    connect(again, &QPushButton::clicked, this, &GeneratorDialog::regenerate);
    connect(use_, &QPushButton::clicked, this, [this] {
        // The button is disabled while preview_ is empty; this check also keeps an empty password
        // from being sent if a click arrives anyway.
        if (preview_.isEmpty())
            return;
        // Sent before the dialog closes, so a directly connected receiver already has the password
        // when the dialog ends.
        emit chosen(preview_);
        acceptWithOk();
    });

    const auto settingsChanged = [this] {
        characterSettings_->setVisible(characters_->isChecked());
        wordSettings_->setVisible(words_->isChecked());
        regenerate();
    };
    // One radio button is enough to listen to: in the exclusive group it toggles on a switch in
    // either direction.
    connect(characters_, &QRadioButton::toggled, this, settingsChanged);
    connect(length_, &QSpinBox::valueChanged, this, settingsChanged);
    connect(wordCount_, &QSpinBox::valueChanged, this, settingsChanged);
    // textEdited reports the user's typing only, not text set from code.
    connect(separator_, &QLineEdit::textEdited, this, settingsChanged);
    for (QCheckBox* box : {upper_, lower_, digits_, symbols_, avoidLookAlikes_})
        connect(box, &QCheckBox::toggled, this, settingsChanged);
    // The signals were connected after the initial values were set, so nothing has been generated
    // yet; this makes the first preview.
    regenerate();
}

// Generates anew even when no setting has changed, which is what the regenerate button relies on.
// The controls of the hidden mode keep their values but are not read.
void GeneratorDialog::regenerate() {
    if (words_->isChecked()) {
        passwords::PassphraseRules rules;
        rules.words = wordCount_->value();
        rules.separator = separator_->text();
        preview_ = passwords::PasswordGenerator::passphrase(rules, passwords::PasswordGenerator::wordList(), random_);
    } else {
        passwords::CharacterRules rules;
        rules.length = length_->value();
        rules.upper = upper_->isChecked();
        rules.lower = lower_->isChecked();
        rules.digits = digits_->isChecked();
        rules.symbols = symbols_->isChecked();
        rules.avoidLookAlikes = avoidLookAlikes_->isChecked();
        preview_ = passwords::PasswordGenerator::password(rules, random_);
    }
    // No class chosen: nothing to show or use.
    previewLabel_->setText(preview_.isEmpty() ? app::tr("generator_choose_a_class") : preview_);
    // Rated from preview_ and not from the label, so the hint shown for an empty choice is not
    // judged as a password.
    strength_->setStrength(passwords::PasswordStrength::estimate(preview_));
    use_->setEnabled(!preview_.isEmpty());
}

} // namespace sorvel::ui
