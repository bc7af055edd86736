// Loaded with LD_PRELOAD into a program that changes a password: OpenSSL's
// random generator answers every request with a failure, as when the system
// has no entropy to give.
#include <openssl/rand.h>

extern "C" {

int RAND_bytes_ex(OSSL_LIB_CTX *, unsigned char *, size_t, unsigned int) { return 0; }
int RAND_priv_bytes_ex(OSSL_LIB_CTX *, unsigned char *, size_t, unsigned int) { return 0; }
int RAND_bytes(unsigned char *, int) { return 0; }
int RAND_priv_bytes(unsigned char *, int) { return 0; }

}
