// A libcurl.so.4 of another flavour, as a server's lib/ may hold one: it defines the GnuTLS
// flavour's symbol version, not the OpenSSL one (CURL_OPENSSL_4) that the plugin is linked
// against.
extern "C" const char* curl_version()
{
    return "libcurl/0 (not the OpenSSL flavour)";
}
