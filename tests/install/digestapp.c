/* A C program against an installed library: the MD5 digest of "abc". */
#include <cipherlib.h>

#include <stdio.h>

int main(void) {
    uint32_t context = 0;
    /* The program exits with 1 if the context cannot be opened or the digest fails. */
    if (!CipherOpen(CIPHERLIB_ALG_MD5, 0, 0, &context)) return 1;
    static const uint8_t input[] = {'a', 'b', 'c'};
    CipherRequest request = {0};
    request.size = sizeof request;
    request.algorithm = CIPHERLIB_ALG_MD5;
    request.input = input;
    request.inputLength = sizeof input;
    if (!CipherDigest(context, &request)) return 1;
    /* Each of the outputLength bytes is printed as two lowercase hex digits. */
    for (uint32_t i = 0; i < request.outputLength; ++i) printf("%02x", request.output[i]);
    printf("\n");
    /* The digest buffer goes back to the library before the context is closed. */
    CipherReleaseOutput(&request.output);
    return CipherClose(context) ? 0 : 1;
}
