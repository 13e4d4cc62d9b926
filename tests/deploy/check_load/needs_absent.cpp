// Needs libvca_absent.so, which its directory and the system lack.
extern "C" int vcaAbsentValue();

extern "C" int createVekMetadataPlugin()
{
    return vcaAbsentValue();
}
