#ifndef ORVEK_ACCESSIBILITY_H
#define ORVEK_ACCESSIBILITY_H

#include <QObject>
#include <QString>
#include <QWidget>

class QLineEdit;

namespace accessibility {

// Once per process, before the first window: what leaves a password field for
// screen readers is masked, a field's caret event follows its focus event
// (screen readers take a caret event first as a silent move), and SpokenNotice
// is presented as a notification. Calling it again does nothing.
void install();

// Speaks the sentence at once, wherever the focus is: a notification without
// a place in the layout, made for this sentence and shown under place. Each
// sentence has an object of its own, so a screen reader that reads a shown
// notification late still reads that notification's sentence.
void announce(QWidget *place, const QString &sentence);

class SpokenNotice : public QWidget
{
    Q_OBJECT

public:
    SpokenNotice(QWidget *parent, const QString &sentence);
};

// A centred QLineEdit hides its placeholder, often its only visible label,
// while it has the focus; this one shows it, left-aligned, while the field is
// focused and empty, and centres the field again once it has text.
void keepPlaceholderVisible(QLineEdit *field);

} // namespace accessibility

#endif
