// libvca_versioned.so in two releases: the newer one (VCA_VERSIONED_NEW) adds the version
// VCA_TEST_2.0, which the machine's older copy lacks.
extern "C" int vcaVersionedOld()
{
    return 1;
}

#ifdef VCA_VERSIONED_NEW
extern "C" int vcaVersionedNew()
{
    return 2;
}
#endif
