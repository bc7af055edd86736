#ifndef ORVEK_WINDOWPLACEMENT_H
#define ORVEK_WINDOWPLACEMENT_H

#include <QRect>

// Half of the available area in each direction (truncated), centred in it.
QRect halfSizeCenteredRect(const QRect &availableArea);

#endif
