/* Exports OPENSSL_Applink, which lets an OpenSSL inside a library loaded into
   this process use the executable's own C-runtime streams. */
#include <openssl/applink.c>
