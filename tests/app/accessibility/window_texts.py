"""What the window says to a screen reader: its controls in reading order and its sentences."""

READING_ORDER = [
    ("text", "Archivo P12 elegido"),
    ("push button", "Elegir archivo P12\u2026"),
    ("password text", "Contrase\u00f1a actual del P12"),
    ("password text", "Nueva contrase\u00f1a"),
    ("password text", "Confirmar nueva contrase\u00f1a"),
    ("push button", "Cambiar contrase\u00f1a"),
    ("text", "Mensajes"),
]
PATH, CHOOSER, CURRENT, NEW, CONFIRM, CHANGE, MESSAGES = (name for _, name in READING_ORDER)
BUSY = "Cambiando la contrase\u00f1a; puede tardar unos segundos\u2026"
WRONG = "La contrase\u00f1a actual no es correcta."
MISMATCH = "La nueva contrase\u00f1a y su confirmaci\u00f3n no coinciden."
SUCCESS = "Contrase\u00f1a actualizada correctamente."


def leaks(text, secrets):
    """The first three-character piece of a secret found in text, else None."""
    for secret in secrets:
        for i in range(len(secret) - 2):
            if secret[i:i + 3] in text:
                return secret[i:i + 3]
    return None
