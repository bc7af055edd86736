import java.io.FileInputStream;
import java.security.Key;
import java.security.KeyStore;
import java.security.MessageDigest;
import java.security.PKCS12Attribute;
import java.security.cert.Certificate;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;

// Prints what Java's own PKCS#12 reader finds in a key store, which keytool never
// shows: for every alias its entry type, its attributes and SHA-256 digests of its
// decrypted key and certificates. With --keys-opening, only the key entries that
// the password opens. The password comes from KEYSTORE_PASSWORD.
public final class KeyDump {
    public static void main(String[] args) throws Exception {
        char[] password = System.getenv("KEYSTORE_PASSWORD").toCharArray();
        if (args.length > 1 && args[1].equals("--keys-opening"))
            listKeysOpening(args[0], password);
        else
            dump(args[0], password);
    }

    // Loads without the password, so that the MAC is not checked, and names every
    // key entry that the password still decrypts.
    private static void listKeysOpening(String path, char[] password) throws Exception {
        KeyStore store = KeyStore.getInstance("PKCS12");
        try (FileInputStream in = new FileInputStream(path)) {
            store.load(in, null);
        }
        for (String alias : Collections.list(store.aliases())) {
            if (!store.isKeyEntry(alias))
                continue;
            try {
                store.getKey(alias, password);
                System.out.println(alias);
            } catch (java.security.GeneralSecurityException refused) {
                // The expected outcome.
            }
        }
    }

    private static void dump(String path, char[] password) throws Exception {
        KeyStore store = KeyStore.getInstance("PKCS12");
        try (FileInputStream in = new FileInputStream(path)) {
            store.load(in, password);
        }
        KeyStore.PasswordProtection protection = new KeyStore.PasswordProtection(password);
        List<String> aliases = Collections.list(store.aliases());
        Collections.sort(aliases);
        for (String alias : aliases) {
            StringBuilder line = new StringBuilder(alias);
            KeyStore.Entry entry;
            if (store.isKeyEntry(alias)) {
                Key key = store.getKey(alias, password);
                line.append(" | key ").append(key.getAlgorithm()).append(' ').append(digest(key.getEncoded()));
                Certificate[] chain = store.getCertificateChain(alias);
                if (chain != null) {
                    for (Certificate certificate : chain)
                        line.append(" | chain ").append(digest(certificate.getEncoded()));
                }
                entry = store.getEntry(alias, protection);
            } else {
                line.append(" | trusted ").append(digest(store.getCertificate(alias).getEncoded()));
                entry = store.getEntry(alias, null);
            }
            List<String> attributes = new ArrayList<>();
            for (KeyStore.Entry.Attribute attribute : entry.getAttributes()) {
                String value = attribute instanceof PKCS12Attribute
                        ? digest(((PKCS12Attribute) attribute).getEncoded()) : attribute.getValue();
                attributes.add(attribute.getName() + '=' + value);
            }
            Collections.sort(attributes);
            for (String attribute : attributes)
                line.append(" | ").append(attribute);
            System.out.println(line);
        }
    }

    private static String digest(byte[] data) throws Exception {
        StringBuilder hex = new StringBuilder();
        for (byte b : MessageDigest.getInstance("SHA-256").digest(data))
            hex.append(String.format("%02x", b));
        return hex.toString();
    }
}
