#include "accessibility.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QEvent>
#include <QLineEdit>
#include <QPointer>
#include <QStyle>
#include <QTimer>

namespace accessibility {

namespace {

void filterEvent(QAccessibleEvent *event);

QAccessible::UpdateHandler otherHandler = nullptr;

// Hands an event on to whoever would have had it without us: a handler
// installed before, or Qt's own platform bridge (AT-SPI, UI Automation).
void deliver(QAccessibleEvent *event)
{
    if (otherHandler) {
        otherHandler(event);
        return;
    }
    QAccessible::installUpdateHandler(nullptr);
    QAccessible::updateAccessibility(event);
    QAccessible::installUpdateHandler(&filterEvent);
}

QLineEdit *secretField(QObject *object)
{
    auto *field = qobject_cast<QLineEdit *>(object);
    return field && field->echoMode() != QLineEdit::Normal ? field : nullptr;
}

// What the field itself paints for that many characters.
QString masked(const QLineEdit *field, int length)
{
    if (field->echoMode() == QLineEdit::NoEcho)
        return QString();
    const int mask = field->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, field);
    return QString(length, QChar(mask));
}

// Qt sends a line edit's caret event while it handles the focus-in, before
// the focus event; a screen reader then takes the focus as already there and
// says nothing. The caret event is held until the focus event has gone.
class CaretAfterFocus : public QObject
{
public:
    using QObject::QObject;

    bool holds(QAccessibleEvent *event)
    {
        if (event->object() != gainingFocus || !gainingFocus)
            return false;
        heldPosition = static_cast<QAccessibleTextCursorEvent *>(event)->cursorPosition();
        holding = true;
        // Should no focus event follow, the caret event still goes out.
        QTimer::singleShot(0, this, [this] { release(); });
        return true;
    }

    void focusDelivered(QObject *object)
    {
        if (object == gainingFocus)
            release();
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::FocusIn && qobject_cast<QLineEdit *>(watched)) {
            release();
            gainingFocus = watched;
        }
        return false;
    }

private:
    void release()
    {
        QObject *target = gainingFocus;
        gainingFocus = nullptr;
        if (!holding || !target)
            return;
        holding = false;
        QAccessibleTextCursorEvent caret(target, heldPosition);
        deliver(&caret);
    }

    QPointer<QObject> gainingFocus;
    bool holding = false;
    int heldPosition = 0;
};

QPointer<CaretAfterFocus> caretOrder;

void filterEvent(QAccessibleEvent *event)
{
    QObject *object = event->object();
    if (event->type() == QAccessible::TextCaretMoved && caretOrder && caretOrder->holds(event))
        return;
    QLineEdit *field = secretField(object);
    if (!field) {
        deliver(event);
        if (event->type() == QAccessible::Focus && caretOrder)
            caretOrder->focusDelivered(object);
        return;
    }
    switch (event->type()) {
    case QAccessible::TextInserted: {
        const auto *inserted = static_cast<QAccessibleTextInsertEvent *>(event);
        QAccessibleTextInsertEvent mask(field, inserted->changePosition(),
                                        masked(field, inserted->textInserted().size()));
        deliver(&mask);
        return;
    }
    case QAccessible::TextRemoved: {
        const auto *removed = static_cast<QAccessibleTextRemoveEvent *>(event);
        QAccessibleTextRemoveEvent mask(field, removed->changePosition(),
                                        masked(field, removed->textRemoved().size()));
        deliver(&mask);
        return;
    }
    case QAccessible::TextUpdated: {
        const auto *updated = static_cast<QAccessibleTextUpdateEvent *>(event);
        QAccessibleTextUpdateEvent mask(field, updated->changePosition(),
                                        masked(field, updated->textRemoved().size()),
                                        masked(field, updated->textInserted().size()));
        deliver(&mask);
        return;
    }
    case QAccessible::ValueChanged: {
        const auto *changed = static_cast<QAccessibleValueChangeEvent *>(event);
        if (changed->value().type() == QVariant::String) {
            QAccessibleValueChangeEvent mask(field, masked(field, changed->value().toString().size()));
            deliver(&mask);
            return;
        }
        break;
    }
    default:
        break;
    }
    deliver(event);
    if (event->type() == QAccessible::Focus && caretOrder)
        caretOrder->focusDelivered(object);
}

QAccessibleInterface *noticeInterface(const QString &, QObject *object)
{
    if (auto *notice = qobject_cast<SpokenNotice *>(object))
        return new QAccessibleWidget(notice, QAccessible::Notification);
    return nullptr;
}

class PlaceholderKeeper : public QObject
{
public:
    explicit PlaceholderKeeper(QLineEdit *field)
        : QObject(field)
        , field(field)
    {
        field->installEventFilter(this);
        connect(field, &QLineEdit::textChanged, this, [this] { align(); });
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // A field that is being destroyed still loses its focus, when it is
        // only a QWidget any more.
        if ((event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)
            && qobject_cast<QLineEdit *>(watched))
            align();
        return false;
    }

private:
    void align()
    {
        const bool showPlaceholder = field->hasFocus() && field->text().isEmpty();
        field->setAlignment(showPlaceholder ? Qt::AlignLeft | Qt::AlignVCenter : Qt::AlignCenter);
    }

    QLineEdit *field;
};

} // namespace

void install()
{
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    QAccessible::installFactory(&noticeInterface);
    caretOrder = new CaretAfterFocus(qApp);
    qApp->installEventFilter(caretOrder);
    otherHandler = QAccessible::installUpdateHandler(&filterEvent);
}

SpokenNotice::SpokenNotice(QWidget *parent, const QString &sentence)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("spokenNotice"));
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setGeometry(0, 0, 0, 0);
    setAccessibleName(sentence);
}

void announce(QWidget *place, const QString &sentence)
{
    // The one before stays for a screen reader still reading it; older ones go.
    const QList<SpokenNotice *> earlier = place->findChildren<SpokenNotice *>(QString(), Qt::FindDirectChildrenOnly);
    for (int i = 0; i < earlier.size(); ++i) {
        earlier[i]->hide();
        if (i + 1 < earlier.size())
            earlier[i]->deleteLater();
    }
    // A screen reader speaks a notification when it is shown.
    (new SpokenNotice(place, sentence))->show();
}

void keepPlaceholderVisible(QLineEdit *field)
{
    new PlaceholderKeeper(field);
}

} // namespace accessibility
