#include "windowplacement.h"

#include <QPoint>
#include <QStyle>

QRect centeredWindowRect(const QRect &availableArea, const QSize &minimumSize)
{
    const QSize half(static_cast<int>(availableArea.width() * 0.5),
                     static_cast<int>(availableArea.height() * 0.5));
    QRect placed = QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, half.expandedTo(minimumSize),
                                       availableArea);
    // On a screen smaller than the window, keep its title bar and left edge reachable.
    placed.moveTopLeft(QPoint(qMax(placed.left(), availableArea.left()), qMax(placed.top(), availableArea.top())));
    return placed;
}
