#include "status.h"

namespace keymantle {

QString Status::message() const
{
    switch (m_kind) {
    case Kind::Ok:
        return QString();
    case Kind::Damaged:
        return QStringLiteral("El archivo no es un archivo P12 válido o está dañado.");
    case Kind::WrongPassword:
        return QStringLiteral("La contraseña actual no es correcta.");
    case Kind::Unsupported:
        return QStringLiteral("El archivo usa una protección que este programa no admite: %1.").arg(m_detail);
    case Kind::MixedPasswords:
        return QStringLiteral("Partes del archivo están protegidas con contraseñas distintas; "
                              "no se puede cambiar la contraseña.");
    case Kind::NothingProtected:
        return QStringLiteral("El archivo no está protegido con ninguna contraseña; no hay contraseña que cambiar.");
    case Kind::CheckFailed:
        return QStringLiteral("No se pudo comprobar el archivo nuevo; no se ha cambiado nada.");
    case Kind::UntypableNewPassword:
        return QStringLiteral("La contraseña nueva contiene un carácter nulo o un carácter Unicode incompleto, "
                              "que ningún programa podría escribir al abrir el archivo; elija otra.");
    case Kind::TrailingData:
        return QStringLiteral("El archivo P12 lleva datos añadidos después de su final, que no se podrían "
                              "conservar; no se puede cambiar la contraseña.");
    case Kind::UnreadablePart:
        return QStringLiteral("Una parte cifrada del archivo se descifra con la contraseña actual, pero lo que "
                              "contiene no se puede leer; no se puede cambiar la contraseña.");
    }
    return QString();
}

} // namespace keymantle
