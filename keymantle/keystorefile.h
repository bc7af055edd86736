#ifndef KEYMANTLE_KEYSTOREFILE_H
#define KEYMANTLE_KEYSTOREFILE_H

#include <QByteArray>
#include <QString>

namespace keymantle {

} // namespace keymantle

#endif
