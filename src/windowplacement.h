#ifndef ORVEK_WINDOWPLACEMENT_H
#define ORVEK_WINDOWPLACEMENT_H

#include <QRect>
#include <QSize>

// Half of the available area in each direction (truncated), grown to the
// window's minimum size, centred in the area and never starting outside it.
QRect centeredWindowRect(const QRect &availableArea, const QSize &minimumSize);

#endif
