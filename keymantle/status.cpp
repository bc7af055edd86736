#include "status.h"

namespace keymantle {

QString Status::message() const
{
    switch (m_kind) {
    case Kind::Ok:
        return QString();
    case Kind::Damaged:
        return QStringLiteral("No se puede abrir el archivo: no es un archivo P12 válido o está dañado.");
    case Kind::WrongPassword:
        return QStringLiteral("La contraseña actual no es correcta.");
    case Kind::Unsupported:
        return QStringLiteral("No se puede cambiar la contraseña: este programa no admite %1.").arg(m_detail);
    case Kind::MixedPasswords:
        return QStringLiteral("No se puede cambiar la contraseña: partes del archivo tienen contraseñas "
                              "distintas.");
    case Kind::NothingProtected:
        return QStringLiteral("No se puede cambiar la contraseña: el archivo no está protegido con ninguna.");
    case Kind::CheckFailed:
        return QStringLiteral("No se ha modificado el archivo: no se pudo comprobar el archivo nuevo.");
    case Kind::UntypableNewPassword:
        return QStringLiteral("No se ha modificado el archivo: la contraseña nueva lleva un carácter nulo o "
                              "Unicode incompleto, que ningún programa podría escribir; elija otra.");
    case Kind::TrailingData:
        return QStringLiteral("No se puede cambiar la contraseña: el archivo lleva datos añadidos tras su "
                              "final, que no se podrían conservar.");
    case Kind::UnreadablePart:
        return QStringLiteral("No se puede cambiar la contraseña: una parte cifrada se descifra con la "
                              "contraseña actual, pero su contenido no se puede leer.");
    }
    return QString();
}

} // namespace keymantle
