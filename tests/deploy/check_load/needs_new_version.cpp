// Linked against the newer libvca_versioned.so and placed beside the older one.
extern "C" int vcaVersionedNew();

extern "C" int createVekMetadataPlugin()
{
    return vcaVersionedNew();
}
