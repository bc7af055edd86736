#include "windowplacement.h"

#include <QSize>
#include <QStyle>

QRect halfSizeCenteredRect(const QRect &availableArea)
{
    const QSize wanted(static_cast<int>(availableArea.width() * 0.5),
                       static_cast<int>(availableArea.height() * 0.5));
    return QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, wanted, availableArea);
}
